// A real sender and a real receiver on 127.0.0.1 (unicast destination): fragments and frames
// delivered exactly, prompt Close, a sender opened anew, a receiver opened late, loss beyond
// repair while the receiver is blocked, and bad datagrams from another source.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/statistics.h"
#include "gtest/gtest.h"
#include "tests/engine/receiver_test_support.h"
#include "tests/support/allocation_counter.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned long kContext = 0xE2E;
constexpr unsigned long kFrameContext = 0xF4;

// Fragment n of a numbered stream: its number in the first four bytes, then a pattern.
Bytes Numbered(uint32_t n, size_t length) {
  Bytes b = Pattern(length, n);
  for (size_t i = 0; i < 4 && i < length; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

uint32_t NumberOf(const Bytes& b) {
  return b.size() < 4 ? 0xFFFFFFFFu
                      : static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                              (static_cast<uint32_t>(b[3]) << 24));
}

// A sender and a receiver (behind a recorder and a frame assembler) on one free base port.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    // The 32-bit tick count wraps 1.5 s into every test: rounds, pacing, time-outs and the held
    // packets' ages must not notice.
    testing::ShiftTickCount(static_cast<uint32_t>(0u - 1500u - GetTickCount()));
#endif
    m_wPort = FreeBasePort();
    ASSERT_NE(m_wPort, 0);
    m_pAssembler = RMCreateFrameAssembler(1 << 20, &m_Frames, kFrameContext);
    ASSERT_NE(m_pAssembler, nullptr);
    m_pRecorder = std::make_unique<Recorder>(m_pAssembler->GetCallback());
    m_pReceiver = RMCreateReceiver(m_pRecorder.get(), kContext);
    m_pSender = RMCreateSender();
    ASSERT_NE(m_pReceiver, nullptr);
    ASSERT_NE(m_pSender, nullptr);
  }

  void TearDown() override {
    if (m_pSender != nullptr) m_pSender->Release();
    if (m_pReceiver != nullptr) m_pReceiver->Release();
    if (m_pAssembler != nullptr) m_pAssembler->Release();
  }

  int OpenReceiver(float rate, float seconds, unsigned short maxPayload, unsigned short k) {
    return m_pReceiver->Open("127.0.0.1", "127.0.0.1", m_wPort, rate, seconds, maxPayload, k);
  }
  int OpenSender(float rate, float seconds, int flush, int syncMode, unsigned short maxPayload,
                 unsigned short k) {
    return m_pSender->Open("127.0.0.1", "127.0.0.1", m_wPort, rate, seconds, flush, syncMode,
                           1.2f, maxPayload, k);
  }

  std::vector<Bytes> DeliveredFragments() {
    std::vector<Bytes> out;
    for (const Event& e : m_pRecorder->Events())
      if (e.kind == Event::kData) out.push_back(e.bytes);
    return out;
  }

  unsigned short m_wPort = 0;
  FrameRecorder m_Frames;
  IFrameAssembler* m_pAssembler = nullptr;
  std::unique_ptr<Recorder> m_pRecorder;
  IReliableMulticastReceiver* m_pReceiver = nullptr;
  IReliableMulticastSender* m_pSender = nullptr;
};

TEST_F(EndToEnd, FragmentsAndFramesArriveExactlyOnceInOrder) {
  constexpr unsigned short kPayload = 1000;
  ASSERT_EQ(OpenReceiver(100000, 2, kPayload, 16), 1);
  ASSERT_EQ(OpenSender(100000, 2, 1, 0, kPayload, 16), 1);

  struct Sent {
    Bytes bytes;
    int first, last;
  };
  std::vector<Sent> fragments;  // as they must be delivered
  std::vector<Bytes> frames;
  uint32_t seed = 1;
  const auto fragment = [&](size_t length, int first, int last) {
    const Bytes b = Pattern(length, seed++);
    ASSERT_EQ(m_pSender->SendFragment(b.data(), static_cast<unsigned short>(length), INFINITE,
                                      first, last, 0),
              1);
    if (length != 0) fragments.push_back({b, first & 1, last & 1});
  };
  const auto frame = [&](size_t length, int sync) {
    const Bytes b = Pattern(length, seed++);
    ASSERT_EQ(m_pSender->SendFrame(b.data(), static_cast<unsigned long>(length), INFINITE, sync), 1);
    for (size_t at = 0; at < length; at += kPayload) {
      const size_t n = length - at < kPayload ? length - at : kPayload;
      fragments.push_back({Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)),
                           at == 0, at + n == length});
    }
    if (length != 0) frames.push_back(b);
  };
  const auto joined = [&](size_t from, size_t count) {
    Bytes out;
    for (size_t i = from; i < from + count; ++i)
      out.insert(out.end(), fragments[i].bytes.begin(), fragments[i].bytes.end());
    return out;
  };

  fragment(10, 1, 1);
  frames.push_back(joined(0, 1));
  fragment(500, 1, 0);
  fragment(0, 0, 0);  // travels, never delivered
  fragment(300, 0, 1);
  frames.push_back(joined(1, 2));
  fragment(kPayload, 1, 1);
  frames.push_back(joined(3, 1));
  fragment(1, 3, 2);  // only bit 0 of the flags counts: first, not last
  fragment(5, 0, 5);
  frames.push_back(joined(4, 2));
  fragment(0, 1, 1);
  frame(0, 1);
  frame(1, 0);
  frame(kPayload, 1);
  frame(2500, 0);
  frame(100000, 1);
  for (int i = 0; i < 200; ++i) frame(1 + static_cast<size_t>(i) * 37 % 5000, i % 7 == 0);

  ASSERT_TRUE(m_Frames.WaitFor([&](const std::vector<FrameEvent>& e) { return e.size() >= frames.size() + 1; }))
      << "frames delivered: " << m_Frames.Events().size();
  m_pSender->Close();
  m_pReceiver->Close();

  const std::vector<Event> events = m_pRecorder->Events();
  ASSERT_EQ(events.size(), fragments.size() + 1);
  EXPECT_EQ(events[0].kind, Event::kStart);
  EXPECT_EQ(events[0].context, kContext);
  for (size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i));
    ASSERT_EQ(events[i + 1].kind, Event::kData);
    EXPECT_EQ(events[i + 1].bytes, fragments[i].bytes);
    EXPECT_EQ(events[i + 1].first, fragments[i].first);
    EXPECT_EQ(events[i + 1].last, fragments[i].last);
  }
  const std::vector<FrameEvent> got = m_Frames.Events();
  ASSERT_EQ(got.size(), frames.size() + 1);
  EXPECT_EQ(got[0].kind, FrameEvent::kStart);
  EXPECT_EQ(got[0].value, events[0].value);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(got[i + 1].kind, FrameEvent::kFrame);
    EXPECT_EQ(got[i + 1].bytes, frames[i]);
    EXPECT_EQ(got[i + 1].context, kFrameContext);
  }
}

TEST_F(EndToEnd, CloseWithDataInFlightIsPromptOnBothSides) {
  constexpr unsigned short kPayload = 1400;
  ASSERT_EQ(OpenReceiver(400, 30, kPayload, 8), 1);
  ASSERT_EQ(OpenSender(400, 30, 1, 0, kPayload, 8), 1);
  const Bytes b = Pattern(kPayload, 3);
  // A full queue behind a slow pace: about 29 ms per datagram.
  int queued = 0;
  while (m_pSender->SendFragment(b.data(), kPayload, 0, 1, 1, 0)) ++queued;
  EXPECT_GE(queued, 16);
  ASSERT_TRUE(m_pRecorder->WaitForCount(Event::kData, 2));

  DWORD start = GetTickCount();
  m_pReceiver->Close();
  EXPECT_LT(GetTickCount() - start, 5000u) << "receiver";
  start = GetTickCount();
  m_pSender->Close();
  EXPECT_LT(GetTickCount() - start, 5000u) << "sender";
  EXPECT_EQ(m_pSender->SendFragment(b.data(), 1, 0, 1, 1, 0), 0);
}

TEST_F(EndToEnd, SenderOpenedAnewStartsAStreamThatIsDeliveredFromItsStart) {
  constexpr unsigned short kPayload = 1000;
  ASSERT_EQ(OpenReceiver(50000, 2, kPayload, 8), 1);
  std::vector<Bytes> sent;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(OpenSender(50000, 2, 1, 0, kPayload, 8), 1);
    for (uint32_t i = 0; i < 50; ++i) {
      sent.push_back(Numbered(static_cast<uint32_t>(sent.size()), 600 + i));
      ASSERT_EQ(m_pSender->SendFragment(sent.back().data(), static_cast<unsigned short>(sent.back().size()),
                                        INFINITE, 1, 1, 0),
                1);
    }
    ASSERT_TRUE(m_pRecorder->WaitForCount(Event::kData, sent.size()));
    m_pSender->Close();
  }
  // The first sender may close before its last group is filled up with flush blocks: the rest
  // of that group is then reported lost when the second stream takes over, before it starts.
  std::vector<Event> events;
  size_t lost = 0;
  for (const Event& e : m_pRecorder->Events()) {
    if (e.kind != Event::kLost) {
      events.push_back(e);
      continue;
    }
    ++lost;
    EXPECT_EQ(events.size(), 51u) << "a loss report outside the change of stream";
  }
  EXPECT_LT(lost, 8u);
  ASSERT_EQ(events.size(), 102u);
  EXPECT_EQ(events[0].kind, Event::kStart);
  EXPECT_EQ(events[51].kind, Event::kStart);
  EXPECT_NE(events[0].value, events[51].value);
  EXPECT_EQ(DeliveredFragments(), sent);
  const std::vector<FrameEvent> frames = m_Frames.Events();
  ASSERT_EQ(frames.size(), 102u);
  EXPECT_EQ(frames[51].kind, FrameEvent::kStart);
  EXPECT_EQ(frames[51].value, events[51].value);
  EXPECT_EQ(frames[51].context, kFrameContext);
}

// Frames of 3000 bytes, every fifth one a sync point; the receiver opens while they flow.
class LateReceiver : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(LateReceiver, StartsCleanlyWithWholeConsecutiveFrames) {
  const int syncMode = GetParam();
  constexpr unsigned short kPayload = 1400;
  ASSERT_EQ(OpenSender(20000, 4, 1, syncMode, kPayload, 16), 1);
  std::atomic<bool> stop{false};
  Progress sentFrames;
  std::thread producer([&] {
    for (uint32_t n = 0; !stop; ++n) {
      const Bytes frame = Numbered(n, 3000);
      if (!m_pSender->SendFrame(frame.data(), 3000, INFINITE, n % 5 == 0)) break;
      sentFrames.Add();
    }
  });
  const bool flowing = sentFrames.WaitAtLeast(300);
  const int opened = OpenReceiver(20000, 4, kPayload, 16);
  const bool delivered = opened == 1 && m_Frames.WaitFor([](const std::vector<FrameEvent>& e) {
    return e.size() >= 150;
  });
  stop = true;
  producer.join();
  ASSERT_TRUE(flowing);
  ASSERT_EQ(opened, 1);
  ASSERT_TRUE(delivered);
  m_pReceiver->Close();

  const std::vector<FrameEvent> frames = m_Frames.Events();
  ASSERT_EQ(frames[0].kind, FrameEvent::kStart);
  const uint32_t firstNumber = NumberOf(frames[1].bytes);
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE("frame event " + std::to_string(i));
    ASSERT_EQ(frames[i].kind, FrameEvent::kFrame);
    ASSERT_EQ(frames[i].bytes, Numbered(firstNumber + static_cast<uint32_t>(i - 1), 3000));
  }
  EXPECT_EQ(m_pRecorder->Count(Event::kStart), 1u);
  EXPECT_EQ(m_pRecorder->Count(Event::kLost), 0u);
}

INSTANTIATE_TEST_SUITE_P(SyncModes, LateReceiver, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("sync_groups") : std::string("own_groups");
                         });

// Holds the receiver's thread inside OnData of fragment `at` until released.
class Blocker : public IReliableMulticastReceiver::ICallback {
 public:
  Blocker(IReliableMulticastReceiver::ICallback* next, uint32_t at) : m_pNext(next), m_dwAt(at) {}
  void OnStreamStart(unsigned long id, unsigned long context) override { m_pNext->OnStreamStart(id, context); }
  void OnData(const void* data, unsigned short length, unsigned long context, int first, int last) override {
    if (length >= 4 && NumberOf(Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + 4)) == m_dwAt) {
      std::unique_lock<std::mutex> lock(m_Mutex);
      m_bBlocked = true;
      m_Changed.notify_all();
      m_Changed.wait(lock, [&] { return m_bReleased; });
    }
    m_pNext->OnData(data, length, context, first, last);
  }
  void OnDataLost(unsigned short group, unsigned char index, unsigned long context) override {
    m_pNext->OnDataLost(group, index, context);
  }
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(kEventWaitMs), [&] { return m_bBlocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bReleased = true;
    m_Changed.notify_all();
  }

 private:
  IReliableMulticastReceiver::ICallback* m_pNext;
  uint32_t m_dwAt;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bBlocked = false, m_bReleased = false;
};

// While the application holds the receiver's thread far longer than the ring lasts, the socket
// overflows and the sender's ring moves on: what was never delivered is reported lost, one
// OnDataLost per packet in its place, and delivery goes on. Frames touching a loss are dropped.
TEST_F(EndToEnd, BlockedReceiverGetsALossReportForExactlyWhatItMissed) {
  constexpr unsigned short kPayload = 1000;
  constexpr uint32_t kFrames = 1200;  // three packets each
  constexpr uint32_t kBlockAt = 300;
  Blocker blocker(m_pRecorder.get(), kBlockAt);
  m_pReceiver->Release();
  m_pReceiver = RMCreateReceiver(&blocker, kContext);
  // Whatever happens, the receiver's thread is let go and the receiver closed before the
  // blocker goes.
  struct Cleanup {
    Blocker& blocker;
    IReliableMulticastReceiver*& receiver;
    ~Cleanup() {
      blocker.Release();
      if (receiver != nullptr) receiver->Release();
      receiver = nullptr;
    }
  } cleanup{blocker, m_pReceiver};
  ASSERT_NE(m_pReceiver, nullptr);
  // 8000 kbit/s for half a second: a ring of 64 groups of 8, some 0.6 s of this stream.
  ASSERT_EQ(OpenReceiver(8000, 0.5f, kPayload, 8), 1);
  ASSERT_EQ(OpenSender(8000, 0.5f, 0, 0, kPayload, 8), 1);

  Progress sentFrames;
  std::thread producer([&] {
    for (uint32_t f = 0; f < kFrames; ++f) {
      Bytes frame;
      for (uint32_t j = 0; j < 3; ++j) {
        const Bytes part = Numbered(3 * f + j, kPayload);
        frame.insert(frame.end(), part.begin(), part.end());
      }
      if (!m_pSender->SendFrame(frame.data(), static_cast<unsigned long>(frame.size()), INFINITE, 0)) return;
      sentFrames.Add();
    }
  });
  const bool blocked = blocker.WaitBlocked();
  // Held until 2000 more packets went out: about two seconds, three rings.
  if (blocked) sentFrames.WaitAtLeast(kBlockAt / 3 + 700);
  blocker.Release();
  const bool finished = m_pRecorder->WaitFor([&](const std::vector<Event>& events) {
    return !events.empty() && events.back().kind == Event::kData && NumberOf(events.back().bytes) == 3 * kFrames - 1;
  });
  producer.join();
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(finished) << "the end of the stream was not delivered";

  const std::vector<Event> events = m_pRecorder->Events();
  std::vector<bool> delivered(3 * kFrames, false);
  int64_t previous = -1;
  size_t lostSincePrevious = 0, lostTotal = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    const Event& e = events[i];
    ASSERT_NE(e.kind, Event::kStart);
    if (e.kind == Event::kLost) {
      ++lostSincePrevious;
      ++lostTotal;
      continue;
    }
    const uint32_t n = NumberOf(e.bytes);
    ASSERT_EQ(e.bytes, Numbered(n, kPayload));
    ASSERT_GT(static_cast<int64_t>(n), previous) << "out of order or twice";
    ASSERT_EQ(lostSincePrevious, static_cast<size_t>(n - previous - 1)) << "before packet " << n;
    delivered[n] = true;
    previous = n;
    lostSincePrevious = 0;
  }
  EXPECT_GT(lostTotal, 500u) << "the block was meant to outlast the ring";

  std::vector<Bytes> wantFrames;
  for (uint32_t f = 0; f < kFrames; ++f) {
    if (!delivered[3 * f] || !delivered[3 * f + 1] || !delivered[3 * f + 2]) continue;
    Bytes frame;
    for (uint32_t j = 0; j < 3; ++j) {
      const Bytes part = Numbered(3 * f + j, kPayload);
      frame.insert(frame.end(), part.begin(), part.end());
    }
    wantFrames.push_back(frame);
  }
  // The recorder sees each fragment before the assembler does: the last frame may still be on
  // its way.
  m_Frames.WaitFor([&](const std::vector<FrameEvent>& got) { return got.size() >= wantFrames.size() + 1; });
  const std::vector<FrameEvent> frames = m_Frames.Events();
  ASSERT_EQ(frames.size(), wantFrames.size() + 1);
  for (size_t i = 0; i < wantFrames.size(); ++i) {
    ASSERT_EQ(frames[i + 1].kind, FrameEvent::kFrame) << "no incomplete report without a new first fragment";
    ASSERT_EQ(frames[i + 1].bytes, wantFrames[i]);
  }
}

// Datagrams of every bad kind from a socket on another address: random bytes, cut headers,
// forged data, parity and status packets bearing the real stream id, and packets of made-up
// streams. The real stream arrives whole; with the filter set nothing of them counts at all,
// not even before the stream starts.
class BadInput : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(BadInput, NeverDisturbsTheStreamBeingDelivered) {
  const bool filter = GetParam();
  if (filter && !LoopbackKeepsSourceAddress())
    GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive with that source here";
  constexpr unsigned short kPayload = 1000;
  constexpr uint32_t kFragments = 1500;
  DebugCapture trace;
  Endpoint fuzzer;
  ASSERT_TRUE(fuzzer.Open("127.0.0.2", 0));
  if (filter) m_pReceiver->SetSourceFilter(inet_addr("127.0.0.1"), 0);
  ASSERT_EQ(OpenReceiver(20000, 2, kPayload, 8), 1);

  std::atomic<uint32_t> realStream{0};
  uint32_t x = 12345;
  const auto rnd = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  const CIpAddress data("127.0.0.1", DataPort(m_wPort)), status("127.0.0.1", StatusPort(m_wPort));
  const auto fuzz = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const uint32_t kind = rnd() % 8;
      const uint32_t stream = realStream != 0 && kind < 5 ? realStream.load() : rnd();
      const uint16_t group = static_cast<uint16_t>(rnd());
      Bytes d;
      switch (kind) {
        case 0: d = MakePacket(stream, static_cast<uint16_t>(rnd()), group, group, static_cast<uint8_t>(rnd() % 8),
                               MakeBlock({{Pattern(rnd() % 900, rnd()), 1, 1}}));
                break;
        case 1: d = MakePacket(stream, static_cast<uint16_t>(rnd()), group, static_cast<uint16_t>(rnd()),
                               static_cast<uint8_t>(rnd()), Pattern(rnd() % 1100, rnd()));
                break;
        case 2: d = MakeStatus(stream, rnd(), static_cast<uint16_t>(rnd()), group); break;
        case 3: d = MakeStatus(stream, rnd(), static_cast<uint16_t>(rnd()), group);
                d.resize(rnd() % 12);
                break;
        case 4: d = MakePacket(stream, 0, group, group, static_cast<uint8_t>(8 + rnd() % 140), Pattern(rnd() % 1000, rnd()));
                break;
        case 5: d = Pattern(rnd() % 11, rnd()); break;
        default: d = Pattern(rnd() % 1200, rnd()); break;
      }
      fuzzer.SendTo(d, (rnd() & 1) ? data : status);
    }
  };
  if (filter) fuzz(2000);  // before the stream: nothing may lock the receiver

  ASSERT_EQ(OpenSender(20000, 2, 1, 0, kPayload, 8), 1);
  std::vector<Bytes> sent;
  for (uint32_t n = 0; n < kFragments; ++n) {
    sent.push_back(Numbered(n, 200 + n % 800));
    ASSERT_EQ(m_pSender->SendFragment(sent.back().data(), static_cast<unsigned short>(sent.back().size()),
                                      INFINITE, 1, 1, 0),
              1);
    if (n == 20) {
      ASSERT_TRUE(m_pRecorder->WaitForCount(Event::kStart, 1));
      realStream = static_cast<uint32_t>(m_pRecorder->Events()[0].value);
    }
    if (n > 20) fuzz(3);
  }
  ASSERT_TRUE(m_pRecorder->WaitForCount(Event::kData, kFragments)) << DeliveredFragments().size();
  m_pSender->Close();
  m_pReceiver->Close();

  EXPECT_EQ(m_pRecorder->Count(Event::kStart), 1u);
  EXPECT_EQ(m_pRecorder->Count(Event::kLost), 0u);
  EXPECT_EQ(DeliveredFragments(), sent);
  EXPECT_EQ(trace.Text().find("wrong sequence number"), std::string::npos);
  EXPECT_EQ(CountOf(trace.Text(), "SyncGroupId"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Filter, BadInput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("filtered") : std::string("unfiltered");
                         });

// Counts deliveries without allocating.
class CountingCallback : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnData(const void*, unsigned short, unsigned long, int, int) override { fragments.Add(); }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override {}
  Progress fragments;
};

bool PlatformWaitsAllocate() {
  HANDLE events[2] = {CreateEvent(nullptr, TRUE, TRUE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  // The first wait of a thread may set up its own state once; what counts is every later one.
  WaitForMultipleObjects(2, events, FALSE, 0);
  WaitForSingleObject(events[1], 0);
  testing::ScopedAllocationCounter counter;
  WaitForMultipleObjects(2, events, FALSE, 0);
  WaitForSingleObject(events[1], 0);
  const bool allocates = counter.Count() != 0;
  CloseHandle(events[0]);
  CloseHandle(events[1]);
  return allocates;
}

// Plain and keyed: a keyed stream tags and checks every datagram on both sides, and that must
// allocate nothing either. The MAC's library allocates with malloc, which the counter sees in the
// sanitizer lanes only.
class EndToEndAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEndAllocations, NoneOnAnyThreadWhileTheStreamFlows) {
  if (PlatformWaitsAllocate())
    GTEST_SKIP() << "the platform layer's waits allocate on each call, which hides the engine's own count";
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  CountingCallback callback;
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&callback, 0);
  IReliableMulticastSender* sender = RMCreateSender();
  if (GetParam()) {
    const Bytes key = Pattern(32, 9);
    ASSERT_EQ(RMSetSenderKey(sender, key.data(), 32), 1);
    ASSERT_EQ(RMSetReceiverKey(receiver, key.data(), 32), 1);
  }
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 50000, 2, 1000, 16), 1);
  ASSERT_EQ(sender->Open("127.0.0.1", "127.0.0.1", port, 50000, 2, 1, 0, 1.2f, 1000, 16), 1);
  const Bytes b = Pattern(1000, 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sender->SendFragment(b.data(), 1000, INFINITE, 1, 1, 0), 1);
  ASSERT_TRUE(callback.fragments.WaitAtLeast(100));

  testing::ScopedAllocationCounter all(testing::ScopedAllocationCounter::Scope::kAllThreads);
  testing::ScopedAllocationCounter mine(testing::ScopedAllocationCounter::Scope::kThisThread);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(sender->SendFragment(b.data(), static_cast<unsigned short>(1 + i % 1000), INFINITE, 1, 1, 0), 1);
  const bool all3100 = callback.fragments.WaitAtLeast(3100);
  const uint64_t engine = all.Count() - mine.Count();
  EXPECT_TRUE(all3100);
  EXPECT_EQ(engine, 0u);
  if (GetParam()) {
    // The stream was keyed end to end: every datagram passed the trailer check.
    RMReceiverStatistics s{};
    ASSERT_EQ(RMGetReceiverStatistics(receiver, &s), 1);
    EXPECT_EQ(s.dropped.badTag + s.dropped.noTrailer + s.dropped.replayed, 0u);
  }
  sender->Release();
  receiver->Release();
}

INSTANTIATE_TEST_SUITE_P(Stream, EndToEndAllocations, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("keyed") : std::string("plain");
                         });

}  // namespace
}  // namespace kestrum::rxtest
