// The receiver against a played sender: plain UDP sockets on loopback that write exactly the
// datagrams a test wants. Loss counting, the fragment walk, repair requests, the source filter,
// stream changes, losses beyond repair, and the allocation-free packet path.
#include "engine/reliable_multicast_receiver.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/frame_assembler.h"
#include "engine/statistics.h"
#include "fec/fec_group_encoder.h"
#include "gtest/gtest.h"
#include "tests/engine/receiver_test_support.h"
#include "tests/support/allocation_counter.h"

namespace kestrum::rxtest {
namespace {

::testing::Environment* const g_sockets =
    ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

constexpr unsigned long kContext = 0x5151;
constexpr unsigned short kMaxPayload = 1000;
constexpr uint32_t kLongestRoundMs = 2000;

// Lets a second pass on the receiver's clock: moved on where it can be.
// Longer than a locked source may stay silent before another source takes over (three of the
// longest rounds).
void PassTheTakeoverSilence() {
#if defined(_WIN32)
  Sleep(6100);
#else
  testing::ShiftTickCount(6100);
#endif
}

// ---- Loss counting and the close report ----------------------------------------------------------

struct SequenceCase {
  const char* name;
  std::vector<uint16_t> sequence;
  std::vector<DWORD> totals;
  std::vector<DWORD> lost;
  size_t traces;
};

class LossCounting : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(LossCounting, CountsGapsAndTracesWhatGoesBackwards) {
  const SequenceCase& c = GetParam();
  DebugCapture trace;
  CReliableMulticastReceiver receiver;
  for (size_t i = 0; i < c.sequence.size(); ++i) {
    receiver.CountSequence(c.sequence[i]);
    EXPECT_EQ(receiver.GetTotalPackets(), c.totals[i]) << "after " << c.sequence[i];
    EXPECT_EQ(receiver.GetLostPackets(), c.lost[i]) << "after " << c.sequence[i];
  }
  EXPECT_EQ(CountOf(trace.Text(), "*** A packet with wrong sequence number received! ***\n"),
            c.traces);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LossCounting,
    ::testing::Values(
        SequenceCase{"gap_then_late_packet", {5, 6, 9, 8, 10}, {1, 2, 5, 5, 6}, {0, 0, 2, 2, 2}, 1},
        SequenceCase{"wrap", {65534, 65535, 0}, {1, 2, 3}, {0, 0, 0}, 0},
        SequenceCase{"duplicate", {7, 7, 8}, {1, 1, 2}, {0, 0, 0}, 1},
        SequenceCase{"largest_forward_step", {0, 32767, 32768}, {1, 32768, 32769}, {0, 32766, 32766}, 0},
        SequenceCase{"half_the_space_back", {0, 32768}, {1, 1}, {0, 0}, 1}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST(ReceiverReport, CloseTracesTheTotalsOnceAndStartsAfresh) {
  DebugCapture trace;
  CReliableMulticastReceiver receiver;
  receiver.Close();  // nothing counted: nothing to report
  EXPECT_EQ(trace.Text(), "");
  // 990 datagrams counted with ten single gaps: 1000 expected, 10 lost.
  uint16_t sequence = 100;
  receiver.CountSequence(sequence);
  for (int i = 1; i < 990; ++i) {
    sequence = static_cast<uint16_t>(sequence + (i % 98 == 0 ? 2 : 1));
    receiver.CountSequence(sequence);
  }
  ASSERT_EQ(receiver.GetTotalPackets(), 1000u);
  ASSERT_EQ(receiver.GetLostPackets(), 10u);
  receiver.Close();
  EXPECT_EQ(trace.Text(),
            "*** Total Packets: 1000, Total Lost Packets: 10, Lost Ratio: 1.00% ***\n");
  EXPECT_EQ(receiver.GetTotalPackets(), 0u);
  receiver.Close();
  EXPECT_EQ(CountOf(trace.Text(), "Total Packets"), 1u);
}

// ---- Open and Close ------------------------------------------------------------------------------

TEST(ReceiverOpen, RefusesBadArgumentsAndASecondOpen) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  IReliableMulticastReceiver* receiver = RMCreateReceiver(nullptr, 0);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(receiver->GetGroupCapacity(), 0);

  struct Bad {
    const char* local;
    const char* group;
    float rate, seconds;
    unsigned short maxPayload, k;
  };
  for (const Bad& b : {Bad{"127.0.0.1", "127.0.0.1", 0, 1, 1000, 8},
                       Bad{"127.0.0.1", "127.0.0.1", 1000, -1, 1000, 8},
                       Bad{"127.0.0.1", "127.0.0.1", 1000, 1, 0, 8},
                       Bad{"127.0.0.1", "127.0.0.1", 1000, 1, 8192, 8},
                       Bad{"127.0.0.1", "127.0.0.1", 1000, 1, 1000, 0},
                       Bad{"127.0.0.1", "127.0.0.1", 1000, 1, 1000, 129},
                       Bad{"no address", "127.0.0.1", 1000, 1, 1000, 8},
                       Bad{"127.0.0.1", "no address", 1000, 1, 1000, 8},
                       Bad{nullptr, "127.0.0.1", 1000, 1, 1000, 8}}) {
    EXPECT_EQ(receiver->Open(b.local, b.group, port, b.rate, b.seconds, b.maxPayload, b.k), 0);
    EXPECT_EQ(receiver->GetGroupCapacity(), 0);
  }

  // 10000 kbit/s for 30 s, 1000-byte payloads, k = 32: 38,400,000 bytes, 1,200 groups.
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 10000, 30, 1000, 32), 1);
  EXPECT_EQ(receiver->GetGroupCapacity(), 1200);
  EXPECT_EQ(receiver->GetPendingGroupCount(), 1);
  EXPECT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 10000, 30, 1000, 32), 0);
  EXPECT_EQ(receiver->GetGroupCapacity(), 0) << "a second Open leaves the receiver closed";
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 1000, 1, 1000, 8), 1) << "and reusable";
  EXPECT_EQ(receiver->GetGroupCapacity(), 16);
  receiver->Release();  // closes the open receiver
}

// Counts deliveries without allocating.
class CountingCallback : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override { ++starts; }
  void OnData(const void*, unsigned short length, unsigned long, int, int) override {
    ++fragments;
    bytes += length;
  }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override { ++lost; }
  int starts = 0;
  long fragments = 0, bytes = 0, lost = 0;
};

// Rings are held at 16384 groups, so that a window and a jump of a ring stay within what 16-bit
// serial order compares. With a larger ring a jump just beyond it could not move the window,
// and the catch-up kept the receive thread busy until Close.
TEST(ReceiverRing, HeldAt16384GroupsAndAJumpBeyondItNeverStallsTheReceiver) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  CountingCallback callback;
  std::unique_ptr<CReliableMulticastReceiver> receiver(new CReliableMulticastReceiver());
  receiver->SetCallback(&callback, 0);
  DebugCapture trace;
  // 17555 groups of one 8-byte packet requested (as 100 Mbit/s, 30 s, 1400 bytes and k = 16 do).
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 17555 * 8 / 128.0f, 1.0f, 8, 1), 1);
  EXPECT_EQ(receiver->GetGroupCapacity(), 16384);
  EXPECT_NE(trace.Text().find("Ring of 17555 groups held at 16384 groups\n"), std::string::npos);
  EXPECT_NE(trace.Text().find("Ring: 16384 groups of 1 packets of 8 bytes, 0.93 s of the stream\n"),
            std::string::npos) << trace.Text();

  const CIpAddress source("127.0.0.1", 40000);
  uint16_t sequence = 0;
  const auto feed = [&](uint16_t group) {
    const Bytes packet = MakePacket(0x4444, sequence++, group, 0, 0, MakeBlock({{Pattern(6, group), 1, 1}}));
    receiver->HandleDataDatagram(packet.data(), static_cast<int>(packet.size()), source);
  };
  // Group 0 starts the window, 16399 and 16400 move it by more than a ring, then 33956 and
  // 33957 lie 17556 groups beyond: a ring of 17555 could not step there.
  std::future<void> fed = std::async(std::launch::async, [&] {
    for (uint16_t group : {0, 16399, 16400, 33956, 33957}) feed(group);
  });
  if (fed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "one datagram kept the receive path busy";
    receiver->Close();  // ends the catch-up
    fed.wait();
    return;
  }
  // Groups 0, 16399 and 16400 delivered, every group passed on the way to 33957 reported lost,
  // and the last ring is the window.
  EXPECT_EQ(callback.starts, 1);
  EXPECT_EQ(callback.fragments, 3);
  EXPECT_EQ(callback.lost, 33957 - 16384 - 2);
  EXPECT_EQ(receiver->GetPendingGroupCount(), 16384);
  receiver->Close();
}

// ---- Played streams -------------------------------------------------------------------------------

// A receiver on 127.0.0.1 and a played sender. Ring sizes are chosen exactly: rateKbps x 128
// bytes for one second are groups x k packets of kMaxPayload bytes.
class PlayedStream : public ::testing::Test {
 protected:
  void SetUp() override {
    m_wPort = FreeBasePort();
    ASSERT_NE(m_wPort, 0);
    m_pReceiver = RMCreateReceiver(&m_Recorder, kContext);
    ASSERT_NE(m_pReceiver, nullptr);
  }

  void TearDown() override {
    if (m_pReceiver != nullptr) m_pReceiver->Release();
  }

  void Open(int k, int groups, unsigned short maxPayload = kMaxPayload, bool playedSender = true) {
    const float rate = static_cast<float>(groups) * k * maxPayload / 128.0f;
    ASSERT_EQ(m_pReceiver->Open("127.0.0.1", "127.0.0.1", m_wPort, rate, 1.0f, maxPayload,
                                static_cast<unsigned short>(k)),
              1);
    ASSERT_EQ(m_pReceiver->GetGroupCapacity(), groups);
    if (playedSender) {
      ASSERT_TRUE(m_Sender.Open(m_wPort));
    }
  }

  // Releases the receiver before the callbacks that a test declares go away.
  struct ReleaseFirst {
    IReliableMulticastReceiver*& receiver;
    ~ReleaseFirst() {
      if (receiver != nullptr) receiver->Release();
      receiver = nullptr;
    }
  };

  bool Data(uint32_t stream, uint16_t group, uint16_t sync, uint8_t index, const Bytes& block) {
    return m_Sender.SendData(stream, m_wSequence++, group, sync, index, block);
  }

  bool WaitForData(size_t count) { return m_Recorder.WaitForCount(Event::kData, count); }

  Request NextRequest() {
    Bytes datagram;
    Request request;
    EXPECT_TRUE(m_Sender.NextRequest(datagram)) << "no repair request came";
    EXPECT_TRUE(ParseRequest(datagram, request)) << "malformed request of " << datagram.size();
    return request;
  }

  static Bytes Marker(int n) { return MakeBlock({{Pattern(8, 9000 + n), 1, 1}}); }

  unsigned short m_wPort = 0;
  Recorder m_Recorder;
  IReliableMulticastReceiver* m_pReceiver = nullptr;
  PlayedSender m_Sender;
  uint16_t m_wSequence = 0;
};

TEST_F(PlayedStream, FragmentWalkDeliversEachNonEmptyFragmentOnce) {
  Open(8, 4);
  const Bytes a = Pattern(100, 1), b = Pattern(200, 2), full = Pattern(kMaxPayload, 6);
  const std::vector<Bytes> blocks = {
      MakeBlock({{a, 1, 0}, {{}, 0, 0}, {b, 0, 1}}),  // 100 first, 0, 200 last
      Bytes(kFlushBlock, kFlushBlock + kFlushBlockSize),
      MakeBlock({{full, 1, 1}}),
  };
  for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(Data(0x1234, 0, 0, static_cast<uint8_t>(i), blocks[i]));
  ASSERT_TRUE(Data(0x1234, 0, 0, static_cast<uint8_t>(blocks.size()), Marker(0)));
  ASSERT_TRUE(WaitForData(4));

  const std::vector<Event> events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Event::kStart);
  EXPECT_EQ(events[0].value, 0x1234u);
  EXPECT_EQ(events[0].context, kContext);
  struct Want {
    const Bytes* bytes;
    int first, last;
  };
  const Bytes marker = Pattern(8, 9000);
  const Want want[] = {{&a, 1, 0}, {&b, 0, 1}, {&full, 1, 1}, {&marker, 1, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i));
    EXPECT_EQ(events[i + 1].kind, Event::kData);
    EXPECT_EQ(events[i + 1].bytes, *want[i].bytes);
    EXPECT_EQ(events[i + 1].first, want[i].first);
    EXPECT_EQ(events[i + 1].last, want[i].last);
    EXPECT_EQ(events[i + 1].context, kContext);
  }
}

// A block that is no chain a sender writes shows a sender with other sizes: nothing more of
// its stream is delivered, every data packet is reported lost in its place, the cause traced
// once; the next stream is judged afresh.
TEST_F(PlayedStream, ABlockThatIsNoExactChainStopsItsStreamsDelivery) {
  DebugCapture trace;
  Open(8, 4);
  const Bytes c = Pattern(10, 3), d = Pattern(20, 4), e = Pattern(500, 5);
  Bytes overrun = MakeBlock({{e, 1, 0}, {Pattern(400, 7), 0, 1}});
  WriteLE16(overrun.data() + 2 + e.size(), static_cast<uint16_t>(0x8000 | 0x2000 | 600));
  struct Case {
    const char* name;
    Bytes block;
  };
  const Case cases[] = {
      {"no final fragment", MakeBlock({{c, 1, 0}, {d, 0, 1}}, /*final=*/false)},
      {"a fragment running past the block", overrun},
      {"bytes after the final fragment", [&] {
         Bytes b = MakeBlock({{c, 1, 1}});
         b.push_back(0);
         return b;
       }()},
  };
  uint32_t stream = 0x5000;
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    ++stream;
    m_Recorder.Clear();
    trace.Clear();
    ASSERT_TRUE(Data(stream, 0, 0, 0, Marker(1)));
    ASSERT_TRUE(Data(stream, 0, 0, 1, bad.block));
    ASSERT_TRUE(Data(stream, 0, 0, 2, Marker(2)));
    // The stream before (its group given up as this one starts) reports its own losses first.
    const auto ownEvents = [](std::vector<Event> all) {
      size_t start = 0;
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == Event::kStart) start = i;
      return std::vector<Event>(all.begin() + static_cast<long>(start), all.end());
    };
    ASSERT_TRUE(m_Recorder.WaitFor([&](const std::vector<Event>& all) {
      const std::vector<Event> own = ownEvents(all);
      return !own.empty() && own[0].kind == Event::kStart && own[0].value == stream && own.size() >= 4;
    }));
    const std::vector<Event> events = ownEvents(m_Recorder.Events());
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Event::kStart);
    EXPECT_EQ(events[1].kind, Event::kData);
    EXPECT_EQ(events[1].bytes, Pattern(8, 9001));
    for (uint8_t i = 1; i <= 2; ++i) {
      EXPECT_EQ(events[1 + i].kind, Event::kLost);
      EXPECT_EQ(events[1 + i].index, i);
    }
    EXPECT_EQ(CountOf(trace.Text(), "sender and receiver disagree on group size or fragment size?"), 1u);
  }
  RMReceiverStatistics statistics{};
  ASSERT_EQ(RMGetReceiverStatistics(m_pReceiver, &statistics), 1);
  EXPECT_EQ(statistics.mismatchedPackets, 2u * 3);  // groups given up count as plain losses
}

TEST_F(PlayedStream, StatusIsAnsweredWithTheGroupsBeforeItsNextGroup) {
  Open(4, 8);
  const uint32_t stream = 0xABCD;
  // The window 12..14: groups 13 and 14 whole, group 12 holding only index 0.
  ASSERT_TRUE(Data(stream, 13, 12, 0, Marker(1)));
  for (uint8_t i = 1; i < 4; ++i) ASSERT_TRUE(Data(stream, 13, 12, i, Marker(i)));
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(Data(stream, 14, 12, i, Marker(i)));
  ASSERT_TRUE(Data(stream, 12, 12, 0, Marker(0)));
  ASSERT_TRUE(WaitForData(1));  // group 12's index 0 delivered: every packet before it was seen
  EXPECT_EQ(m_pReceiver->GetPendingGroupCount(), 3);

  ASSERT_TRUE(m_Sender.SendStatus(stream, 0x01020304, 7, 15));
  Request first = NextRequest();
  EXPECT_EQ(first.header.streamId, stream);
  EXPECT_EQ(first.header.sendTime, 0x01020304u);
  EXPECT_EQ(first.header.roundId, 7);
  EXPECT_EQ(first.size, 15u);
  EXPECT_EQ(first.entries, (std::vector<std::pair<uint16_t, uint8_t>>{{12, 3}}));
  EXPECT_EQ(m_pReceiver->GetPendingGroupCount(), 4);

  // Before the window: no request; the next one answers round 9.
  ASSERT_TRUE(m_Sender.SendStatus(stream, 1, 8, 5));
  ASSERT_TRUE(m_Sender.SendStatus(stream, 2, 9, 15));
  Request next = NextRequest();
  EXPECT_EQ(next.header.roundId, 9);
  EXPECT_EQ(next.entries, first.entries);

  // Another stream's status is not answered either.
  ASSERT_TRUE(m_Sender.SendStatus(stream + 1, 3, 10, 15));
  ASSERT_TRUE(m_Sender.SendStatus(stream, 4, 11, 15));
  EXPECT_EQ(NextRequest().header.roundId, 11);
}

TEST_F(PlayedStream, ARequestNamesThe476OldestIncompleteGroups) {
  Open(1, 640, 100);
  const uint32_t stream = 3;
  const Bytes block = MakeBlock({{Pattern(10, 1), 1, 1}});
  ASSERT_TRUE(Data(stream, 0, 0, 0, block));
  ASSERT_TRUE(WaitForData(1));
  ASSERT_TRUE(m_Sender.SendStatus(stream, 0, 1, 600));  // groups 1..599 lack their one packet
  Request request = NextRequest();
  ASSERT_EQ(request.entries.size(), 476u);
  EXPECT_EQ(request.size, 1440u);
  for (size_t i = 0; i < request.entries.size(); ++i) {
    ASSERT_EQ(request.entries[i].first, 1 + i);
    ASSERT_EQ(request.entries[i].second, 1);
  }
  for (uint16_t g = 1; g <= 10; ++g) ASSERT_TRUE(Data(stream, g, g, 0, block));
  ASSERT_TRUE(WaitForData(11));
  ASSERT_TRUE(m_Sender.SendStatus(stream, 0, 2, 600));
  request = NextRequest();
  ASSERT_EQ(request.entries.size(), 476u);
  EXPECT_EQ(request.entries.front().first, 11);
  EXPECT_EQ(request.entries.back().first, 486);
}

TEST_F(PlayedStream, AStatusShorterThanTwelveBytesIsDropped) {
  Open(4, 8);
  ASSERT_TRUE(Data(21, 0, 0, 0, Marker(0)));
  ASSERT_TRUE(Data(21, 0, 0, 1, Marker(1)));
  ASSERT_TRUE(WaitForData(2));
  // A full status first, so that a receiver reading 12 bytes regardless would find this one's
  // last byte in its buffer and move to group 5.
  ASSERT_TRUE(m_Sender.SendRaw(MakeStatus(99, 0, 1, 5), StatusPort(m_wPort)));
  Bytes shortStatus = MakeStatus(21, 0, 2, 5);
  shortStatus.resize(11);
  ASSERT_TRUE(m_Sender.SendRaw(shortStatus, StatusPort(m_wPort)));
  ASSERT_TRUE(m_Sender.SendStatus(21, 0, 3, 1));
  Request request = NextRequest();
  EXPECT_EQ(request.header.roundId, 3);
  EXPECT_EQ(request.entries, (std::vector<std::pair<uint16_t, uint8_t>>{{0, 2}}));
  EXPECT_EQ(m_pReceiver->GetPendingGroupCount(), 2);
}

struct FilterCase {
  const char* name;
  const char* allowedAddress;   // the sender the filter lets through
  const char* blockedAddress;   // the one it keeps out
  bool filterAddress, filterPort;
};

class SourceFilter : public PlayedStream, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SourceFilter, OnlyTheFilteredSourceIsHeard) {
  const FilterCase& c = GetParam();
  if (std::string(c.allowedAddress) != "127.0.0.1" && !LoopbackKeepsSourceAddress())
    GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive with that source here";
  const bool sameAddress = std::string(c.allowedAddress) == c.blockedAddress;
  PlayedSender allowed, blocked;
  ASSERT_TRUE(allowed.Open(m_wPort, c.allowedAddress, true));
  ASSERT_TRUE(blocked.Open(m_wPort, c.blockedAddress, !sameAddress));
  // Set while open, the filter survives Close and Open.
  Open(4, 8, kMaxPayload, false);
  m_pReceiver->SetSourceFilter(c.filterAddress ? inet_addr(c.allowedAddress) : 0,
                               c.filterPort ? allowed.SourcePort() : 0);
  m_pReceiver->Close();
  Open(4, 8, kMaxPayload, false);

  // The blocked sender's stream lacks a packet and asks for repair; none of it may count.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(blocked.SendData(66, i, 0, 0, i, Marker(i)));
  ASSERT_TRUE(blocked.SendStatus(66, 0, 1, 1));
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(allowed.SendData(55, i, 0, 0, i, Marker(10 + i)));
  ASSERT_TRUE(WaitForData(3));  // a status is heard only once the stream is locked
  ASSERT_TRUE(allowed.SendStatus(55, 0, 2, 1));

  Bytes datagram;
  Request request;
  ASSERT_TRUE(allowed.NextRequest(datagram));
  ASSERT_TRUE(ParseRequest(datagram, request));
  EXPECT_EQ(request.header.streamId, 55u);
  EXPECT_EQ(request.header.roundId, 2);
  EXPECT_EQ(request.entries, (std::vector<std::pair<uint16_t, uint8_t>>{{0, 1}}));
  // A request for the blocked stream would have been sent before this one.
  EXPECT_FALSE(blocked.NextRequest(datagram, 0));
  const std::vector<Event> events = m_Recorder.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Event::kStart);
  EXPECT_EQ(events[0].value, 55u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(events[i].bytes, Pattern(8, 9010 + static_cast<uint32_t>(i - 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, SourceFilter,
    ::testing::Values(FilterCase{"port", "127.0.0.1", "127.0.0.1", false, true},
                      FilterCase{"address", "127.0.0.2", "127.0.0.1", true, false},
                      FilterCase{"address_and_port", "127.0.0.2", "127.0.0.2", true, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Another host's stream takes over only once the locked source has been silent for longer than
// its rounds allow, and once a second datagram of it confirms the first, which is then
// delivered first. A sender opened anew on the locked stream's host (a new socket, so another
// port) is followed at once. The same stream id from a socket other than the locked stream's is
// forged and dropped.
TEST_F(PlayedStream, AnotherStreamTakesOverOnceConfirmedAndFromItsStart) {
  if (!LoopbackKeepsSourceAddress()) GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive with that source here";
  Open(4, 8);
  PlayedSender second, third, reopened;
  ASSERT_TRUE(second.Open(m_wPort, "127.0.0.2", false));
  ASSERT_TRUE(third.Open(m_wPort, "127.0.0.3", false));
  ASSERT_TRUE(reopened.Open(m_wPort, "127.0.0.3", false));
  const auto dataOf = [](const std::vector<Event>& events) {
    std::vector<Bytes> out;
    for (const Event& e : events) {
      if (e.kind == Event::kData) out.push_back(e.bytes);
      if (e.kind == Event::kStart) out.push_back(Bytes{0xEE, static_cast<uint8_t>(e.value)});
    }
    return out;
  };
  const auto bytesOf = [](int n) { return Pattern(8, 9000 + n); };
  const auto start = [](unsigned long id) { return Bytes{0xEE, static_cast<uint8_t>(id)}; };

  ASSERT_TRUE(Data(0x10, 0, 0, 0, Marker(0)));
  // While the locked source keeps sending, two consistent datagrams of another do nothing.
  ASSERT_TRUE(second.SendData(0x20, 0, 0, 0, 0, Marker(20)));
  ASSERT_TRUE(second.SendData(0x20, 1, 0, 0, 1, Marker(21)));
  ASSERT_TRUE(second.SendStatus(0x20, 0, 1, 0));
  ASSERT_TRUE(Data(0x10, 0, 0, 1, Marker(1)));
  ASSERT_TRUE(WaitForData(2));
  // Nor after the longest round's silence, as long as the locked source's status comes.
#if !defined(_WIN32)
  testing::ShiftTickCount(kLongestRoundMs);
#endif
  // Its request in answer shows the status read: the status port is read apart from the data
  // port, and a status read only after the silence below would make the source alive again.
  ASSERT_TRUE(m_Sender.SendStatus(0x10, 0, 1, 1));
  Bytes answer;
  ASSERT_TRUE(m_Sender.NextRequest(answer));
#if !defined(_WIN32)
  testing::ShiftTickCount(kLongestRoundMs);
#endif
  ASSERT_TRUE(second.SendData(0x20, 0, 0, 0, 0, Marker(20)));
  ASSERT_TRUE(second.SendData(0x20, 1, 0, 0, 1, Marker(21)));
  ASSERT_TRUE(Data(0x10, 0, 0, 2, Marker(2)));
  ASSERT_TRUE(WaitForData(3));
  // Silent for longer than its rounds allow: the next stream is followed, from its start, once
  // confirmed.
  PassTheTakeoverSilence();
  ASSERT_TRUE(second.SendData(0x20, 0, 0, 0, 0, Marker(20)));  // held
  ASSERT_TRUE(second.SendData(0x20, 1, 0, 0, 1, Marker(21)));  // confirms
  ASSERT_TRUE(WaitForData(5));
  // Forged: the locked stream's id from the first sender's socket.
  ASSERT_TRUE(Data(0x20, 0, 0, 2, Marker(99)));
  ASSERT_TRUE(second.SendData(0x20, 2, 0, 0, 2, Marker(22)));
  ASSERT_TRUE(WaitForData(6));
  // The same socket with a new stream id: its sender was opened anew; followed at once, from
  // the packet that its second confirms.
  ASSERT_TRUE(second.SendData(0x21, 0, 0, 0, 0, Marker(30)));
  ASSERT_TRUE(second.SendData(0x21, 1, 0, 0, 1, Marker(31)));
  ASSERT_TRUE(WaitForData(8));
  // One packet and a status of the third sender's stream: the status confirms it.
  PassTheTakeoverSilence();
  ASSERT_TRUE(third.SendData(0x30, 0, 0, 0, 0, Marker(40)));
  // The status port may be read before the held packet arrives; a status that comes too early
  // is dropped, so it is sent until one confirms.
  bool confirmed = false;
  for (int attempt = 0; attempt < 100 && !confirmed; ++attempt) {
    ASSERT_TRUE(third.SendStatus(0x30, 0, 1, 0));
    confirmed = m_Recorder.WaitForCount(Event::kData, 9, 200);
  }
  ASSERT_TRUE(confirmed);
  // The third sender's host opens a sender anew: a new port, followed at once once confirmed;
  // one datagram of another stream from that host is not enough.
  ASSERT_TRUE(reopened.SendData(0x3F, 0, 0, 0, 0, Marker(98)));
  ASSERT_TRUE(reopened.SendData(0x31, 0, 0, 0, 0, Marker(50)));
  ASSERT_TRUE(reopened.SendData(0x31, 1, 0, 0, 1, Marker(51)));
  ASSERT_TRUE(WaitForData(11));

  EXPECT_EQ(dataOf(m_Recorder.Events()),
            (std::vector<Bytes>{start(0x10), bytesOf(0), bytesOf(1), bytesOf(2), start(0x20),
                                bytesOf(20), bytesOf(21), bytesOf(22), start(0x21), bytesOf(30),
                                bytesOf(31), start(0x30), bytesOf(40), start(0x31), bytesOf(50),
                                bytesOf(51)}));
}

// When another stream takes over, what the old one still owed is reported: its groups known to
// hold data give up their missing packets, in order, before the new stream starts. Groups it
// never reached are not reported.
TEST_F(PlayedStream, ATakeoverReportsTheOldStreamsTailLost) {
  if (!LoopbackKeepsSourceAddress()) GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive with that source here";
  Open(4, 8);
  PlayedSender second;
  ASSERT_TRUE(second.Open(m_wPort, "127.0.0.2", false));
  ASSERT_TRUE(Data(0x10, 0, 0, 0, Marker(0)));
  ASSERT_TRUE(Data(0x10, 0, 0, 1, Marker(1)));
  ASSERT_TRUE(Data(0x10, 1, 0, 0, Marker(2)));
  ASSERT_TRUE(m_Sender.SendStatus(0x10, 0, 1, 2));  // groups 0 and 1 exist
  ASSERT_TRUE(WaitForData(2));
  // Its request says the status has been read: read after the second below, it would count as
  // a sign of life of the first sender and keep the takeover from happening.
  NextRequest();
  PassTheTakeoverSilence();
  ASSERT_TRUE(second.SendData(0x20, 0, 0, 0, 0, Marker(20)));
  ASSERT_TRUE(second.SendData(0x20, 1, 0, 0, 1, Marker(21)));
  ASSERT_TRUE(WaitForData(5));
  std::vector<std::string> seen;
  for (const Event& e : m_Recorder.Events()) {
    if (e.kind == Event::kStart) seen.push_back("start " + std::to_string(e.value));
    if (e.kind == Event::kData) seen.push_back("data");
    if (e.kind == Event::kLost) seen.push_back("lost " + std::to_string(e.group) + "." + std::to_string(e.index));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start 16", "data", "data", "lost 0.2", "lost 0.3", "data",
                                            "lost 1.1", "lost 1.2", "lost 1.3", "start 32", "data",
                                            "data"}));
}

// One datagram of the locked stream far ahead (a forger who learned the stream and its source)
// moves nothing: no group is given up and no request names one. Only a second datagram within a
// ring of it confirms such a jump.
TEST_F(PlayedStream, OneDatagramFarAheadMovesNothingUntilASecondConfirmsIt) {
  Open(4, 8);
  ASSERT_TRUE(Data(0x55, 0, 0, 0, Marker(0)));
  ASSERT_TRUE(WaitForData(1));
  ASSERT_TRUE(Data(0x55, 32000, 0, 0, Marker(1)));
  ASSERT_TRUE(m_Sender.SendStatus(0x55, 0, 1, 20000));
  ASSERT_TRUE(Data(0x55, 0, 0, 1, Marker(2)));
  ASSERT_TRUE(WaitForData(2));
  EXPECT_EQ(m_Recorder.Count(Event::kLost), 0u);
  EXPECT_EQ(m_pReceiver->GetPendingGroupCount(), 1);
  // The status port is read apart from the data port: the answer to a status within the window
  // shows the far one before it was read, so that it cannot come between the jump's two packets.
  ASSERT_TRUE(m_Sender.SendStatus(0x55, 0, 2, 1));
  Bytes answer;
  ASSERT_TRUE(m_Sender.NextRequest(answer));

  // A real jump: two datagrams 100 groups on. Group 0's last two packets and groups 1..92 are
  // given up (the ring keeps 93..100), and both packets are delivered when group 100 goes.
  ASSERT_TRUE(Data(0x55, 100, 0, 0, Marker(3)));
  ASSERT_TRUE(Data(0x55, 100, 0, 1, Marker(4)));
  ASSERT_TRUE(m_Recorder.WaitForCount(Event::kLost, 2 + 92 * 4)) << m_Recorder.Count(Event::kLost) << " lost";
  // The window is published just after the losses are reported.
  const DWORD start = GetTickCount();
  while (m_pReceiver->GetPendingGroupCount() != 8 && GetTickCount() - start < kEventWaitMs) Sleep(1);
  EXPECT_EQ(m_pReceiver->GetPendingGroupCount(), 8);
  ASSERT_TRUE(Data(0x55, 108, 0, 0, Marker(5)));
  ASSERT_TRUE(WaitForData(4));
  // Group 100's two missing packets are reported after its two are delivered.
  EXPECT_TRUE(m_Recorder.WaitForCount(Event::kLost, 2u + 92 * 4 + 7 * 4 + 2));
  std::vector<Bytes> delivered;
  for (const Event& e : m_Recorder.Events()) {
    if (e.kind == Event::kData) delivered.push_back(e.bytes);
  }
  EXPECT_EQ(delivered, (std::vector<Bytes>{Pattern(8, 9000), Pattern(8, 9002), Pattern(8, 9003),
                                           Pattern(8, 9004)}));
  EXPECT_EQ(m_Recorder.Count(Event::kLost), 2u + 92 * 4 + 7 * 4 + 2);
}

// Packets the played sender never sends, and that it never repairs, are reported in their place
// once the ring needs their groups, also across a gap longer than the ring; delivery goes on.
// A frame assembler behind the recorder drops the frames that touched them.
TEST_F(PlayedStream, LossBeyondRepairIsReportedInPlaceAndDeliveryGoesOn) {
  FrameRecorder app;
  IFrameAssembler* assembler = RMCreateFrameAssembler(4096, &app, 9);
  ASSERT_NE(assembler, nullptr);
  Recorder recorder(assembler->GetCallback());
  m_pReceiver->Release();
  m_pReceiver = RMCreateReceiver(&recorder, kContext);
  ReleaseFirst releaseFirst{m_pReceiver};
  ASSERT_NE(m_pReceiver, nullptr);
  DebugCapture trace;
  Open(4, 8);

  // Packet n is group n / 4, index n % 4, and carries fragment n; frame f is packets 2f and
  // 2f + 1, except that packet 121 is a whole frame of its own, so that frame 60 never ends.
  constexpr int kPackets = 124;
  const auto omitted = [](int n) { return n == 5 || n == 8 || (n >= 24 && n < 72); };
  const auto fragment = [](int n) { return Pattern(50 + static_cast<size_t>(n), static_cast<uint32_t>(n)); };
  const auto first = [](int n) { return n % 2 == 0 || n == 121 ? 1 : 0; };
  const auto last = [](int n) { return n % 2 == 1 ? 1 : 0; };
  for (int n = 0; n < kPackets; ++n) {
    if (omitted(n)) continue;
    ASSERT_TRUE(m_Sender.SendData(0x77, static_cast<uint16_t>(n), static_cast<uint16_t>(n / 4),
                                  static_cast<uint16_t>(n / 4), static_cast<uint8_t>(n % 4),
                                  MakeBlock({{fragment(n), first(n), last(n)}})));
  }
  ASSERT_TRUE(recorder.WaitFor([&](const std::vector<Event>& events) {
    return !events.empty() && events.back().kind == Event::kData && events.back().bytes == fragment(kPackets - 1);
  }));

  const std::vector<Event> events = recorder.Events();
  ASSERT_EQ(events.size(), 1u + kPackets);
  EXPECT_EQ(events[0].kind, Event::kStart);
  for (int n = 0; n < kPackets; ++n) {
    const Event& e = events[1 + static_cast<size_t>(n)];
    SCOPED_TRACE("packet " + std::to_string(n));
    if (omitted(n)) {
      ASSERT_EQ(e.kind, Event::kLost);
      EXPECT_EQ(e.group, n / 4);
      EXPECT_EQ(e.index, n % 4);
      EXPECT_EQ(e.context, kContext);
    } else {
      ASSERT_EQ(e.kind, Event::kData);
      EXPECT_EQ(e.bytes, fragment(n));
      EXPECT_EQ(e.first, first(n));
      EXPECT_EQ(e.last, last(n));
    }
  }
  EXPECT_NE(trace.Text().find("BUFFER OVERFLOW Group Count: 5\n"), std::string::npos);

  std::vector<FrameEvent> want;
  want.push_back(FrameEvent{FrameEvent::kStart, 0x77, {}, 9});
  for (int f = 0; f < kPackets / 2; ++f) {
    if (omitted(2 * f) || omitted(2 * f + 1)) continue;
    if (f == 60) {
      want.push_back(FrameEvent{FrameEvent::kIncomplete, 0, fragment(120), 9});
      want.push_back(FrameEvent{FrameEvent::kFrame, 0, fragment(121), 9});
      continue;
    }
    Bytes joined = fragment(2 * f);
    const Bytes tail = fragment(2 * f + 1);
    joined.insert(joined.end(), tail.begin(), tail.end());
    want.push_back(FrameEvent{FrameEvent::kFrame, 0, joined, 9});
  }
  const std::vector<FrameEvent> frames = app.Events();
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame event " + std::to_string(i));
    EXPECT_EQ(frames[i].kind, want[i].kind);
    EXPECT_EQ(frames[i].bytes, want[i].bytes);
    EXPECT_EQ(frames[i].context, 9u);
  }

  // Sequence numbers ran 0..123 with the 50 omitted ones missing.
  m_pReceiver->Close();
  EXPECT_NE(trace.Text().find("*** Total Packets: 124, Total Lost Packets: 50, Lost Ratio: 40.32% ***\n"),
            std::string::npos);
  m_pReceiver->Release();
  m_pReceiver = nullptr;
  assembler->Release();
}

// ---- The per-datagram path allocates nothing -----------------------------------------------------

// The receive thread idles (nothing is sent to its ports) while this thread drives the same
// path it runs for each datagram: decoding, rebuilding from parity, giving up, a jump beyond
// the ring, repair requests and a change of stream.
TEST(ReceiverAllocations, NonePerDatagramAfterOpen) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  CountingCallback callback;
  std::unique_ptr<CReliableMulticastReceiver> receiver(new CReliableMulticastReceiver());
  receiver->SetCallback(&callback, 0);
  constexpr int k = 8, kGroups = 16;
  constexpr unsigned short kPayload = 500;
  // 16 groups of 8 packets of 500 bytes: 64000 bytes = 500 kbit/s x 1 s x 128.
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 500, 1.0f, kPayload, k), 1);

  // Two streams' packets built beforehand by the real encoder: every group loses data packets
  // 1 and 5 and keeps parity 0 and 1 (rebuilt), except groups 20..39 (a jump beyond the ring)
  // and group 3, which loses three and so is given up.
  std::vector<Bytes> datagrams;
  std::vector<bool> isStatus;
  const CIpAddress source("127.0.0.1", 40000), other("127.0.0.2", 40001);
  std::vector<const CIpAddress*> from;
  for (uint32_t stream : {0x1111u, 0x2222u}) {
    CFECGroupEncoder encoder;
    ASSERT_EQ(encoder.Create(stream, kGroups, k, kPayload + 2, 0), 1);
    uint16_t sequence = 0;
    for (int g = 0; g < 60; ++g) {
      for (int i = 0; i < k; ++i) {
        const Bytes block = MakeBlock({{Pattern(kPayload - 2 * (i % 3), static_cast<uint32_t>(g * k + i)), 1, 1}});
        unsigned char* packet = nullptr;
        int length = 0;
        ASSERT_EQ(encoder.AddData(block.data(), static_cast<int>(block.size()), 0, &packet, &length), 1);
        SetPacketSequence(packet, sequence++);
        const bool dropped = (g >= 20 && g < 40) || i == 1 || i == 5 || (g == 3 && i == 2);
        if (!dropped) {
          datagrams.emplace_back(packet, packet + length);
          isStatus.push_back(false);
          from.push_back(stream == 0x1111u ? &source : &other);
        }
      }
      for (int p = 0; p < 2; ++p) {
        unsigned char* packet = nullptr;
        int length = 0;
        ASSERT_EQ(encoder.GetNextParityPacket(static_cast<uint16_t>(g), &packet, &length), 1);
        SetPacketSequence(packet, sequence++);
        if ((g >= 20 && g < 40) || g == 3) continue;
        datagrams.emplace_back(packet, packet + length);
        isStatus.push_back(false);
        from.push_back(stream == 0x1111u ? &source : &other);
      }
      if (g % 5 == 4) {
        datagrams.push_back(MakeStatus(stream, 0, static_cast<uint16_t>(g), static_cast<uint16_t>(g + 1)));
        isStatus.push_back(true);
        from.push_back(stream == 0x1111u ? &source : &other);
      }
    }
  }

  testing::ScopedAllocationCounter counter;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // The second stream comes from another host once the first has been silent long enough.
    if (i > 0 && from[i] != from[i - 1]) PassTheTakeoverSilence();
    if (isStatus[i]) {
      receiver->HandleStatusDatagram(datagrams[i].data(), static_cast<int>(datagrams[i].size()), *from[i]);
    } else {
      receiver->HandleDataDatagram(datagrams[i].data(), static_cast<int>(datagrams[i].size()), *from[i]);
    }
  }
  EXPECT_EQ(counter.Count(), 0u);

  // Per stream: 40 groups delivered, less group 3's three packets; those and the 20 groups of
  // the jump reported lost.
  EXPECT_EQ(callback.starts, 2);
  EXPECT_EQ(callback.fragments, 2 * (40 * k - 3));
  EXPECT_EQ(callback.lost, 2 * (3 + 20 * k));
  receiver->Close();
}

}  // namespace
}  // namespace kestrum::rxtest
