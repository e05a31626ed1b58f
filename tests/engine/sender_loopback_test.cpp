// A real sender on 127.0.0.1; the receivers are plain UDP sockets played by the test.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/reliable_multicast_sender.h"
#include "engine/sender_close_report.h"
#include "engine/wire_format.h"
#include "fec/fec_codec.h"
#include "gtest/gtest.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/wine.h"

namespace kestrum {
namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<uint16_t, uint8_t>>;

class SocketsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(CSocketUtils::Initialize()); }
  void TearDown() override { CSocketUtils::Uninitialize(); }
};
::testing::Environment* const g_sockets = ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

// Generous bounds: a loaded two-core machine must never make these tests fail.
constexpr DWORD kPacketWaitMs = 10000;
constexpr DWORD kStatusWaitMs = 10000;

// ---- Test receivers ------------------------------------------------------------------------------

// A UDP socket on 127.0.0.1 with its event, waited on like the engine waits on its own.
class TestEndpoint {
 public:
  TestEndpoint() : m_Buffer(65536) {}

  bool Open(unsigned short port) {
    if (!m_Socket.Create(CIpAddress("127.0.0.1", port))) return false;
    m_Socket.SetRecvBufferSize(4 << 20);
    return m_Event.Create() && m_Event.Select(m_Socket.GetHandle(), FD_READ);
  }

  // One datagram within timeoutMs.
  bool Receive(Bytes& out, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
      m_Event.Reset();
      unsigned long received = 0;
      CIpAddress from;
      if (m_Socket.Receive(m_Buffer.data(), static_cast<unsigned long>(m_Buffer.size()), received, from)) {
        out.assign(m_Buffer.begin(), m_Buffer.begin() + static_cast<long>(received));
        return true;
      }
      const DWORD elapsed = GetTickCount() - start;
      if (elapsed >= timeoutMs) return false;
      WaitForSingleObject(m_Event.GetHandle(), timeoutMs - elapsed);
    }
  }

  // Whatever is queued now, without waiting.
  std::vector<Bytes> Drain() {
    std::vector<Bytes> all;
    Bytes one;
    while (Receive(one, 0)) all.push_back(one);
    return all;
  }

  bool SendTo(const Bytes& data, const CIpAddress& to) {
    unsigned long sent = 0;
    return m_Socket.Send(data.data(), static_cast<unsigned long>(data.size()), sent, to) != 0;
  }

 private:
  CUDPSocket m_Socket;
  CNetworkEvent m_Event;
  Bytes m_Buffer;
};

struct DataPacket {
  uint32_t stream = 0;
  uint16_t sequence = 0, group = 0, sync = 0;
  int index = -1;
  Bytes block;
  DWORD arrival = 0;
  size_t size = 0;
};

DataPacket ParseData(const Bytes& datagram) {
  DataPacket p;
  if (datagram.size() < kPacketHeaderSize) return p;
  p.stream = PacketStreamId(datagram.data());
  p.sequence = PacketSequence(datagram.data());
  p.group = PacketGroupId(datagram.data());
  p.sync = PacketSyncGroupId(datagram.data());
  p.index = PacketIndex(datagram.data());
  p.block.assign(datagram.begin() + kPacketHeaderSize, datagram.end());
  p.arrival = GetTickCount();
  p.size = datagram.size();
  return p;
}

// A block of one fragment as the sender must write it.
Bytes OneFragmentBlock(const Bytes& fragment, int first, int last) {
  Bytes block(kFragmentHeaderSize + fragment.size());
  WriteLE16(block.data(), static_cast<uint16_t>(kFragmentFinal | MakeFragmentHeader(
                                                    static_cast<unsigned>(fragment.size()), first, last)));
  std::copy(fragment.begin(), fragment.end(), block.begin() + kFragmentHeaderSize);
  return block;
}

Bytes Pattern(size_t length, int seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

// Rebuilds the data blocks of a group from the parity packets (index >= k), as if the data
// packets listed in `lost` had not arrived; true when every lost block comes back exactly.
::testing::AssertionResult RebuildsLostData(int k, const std::map<int, Bytes>& blocks,
                                            const std::vector<DataPacket>& parity,
                                            std::vector<int> lost) {
  std::sort(lost.begin(), lost.end());
  if (parity.size() < lost.size()) return ::testing::AssertionFailure() << "too few parity packets";
  const size_t length = parity.front().block.size();
  std::vector<Bytes> data(static_cast<size_t>(k), Bytes(length, 0));
  std::vector<unsigned char*> dataPointers;
  for (int i = 0; i < k; ++i) {
    auto it = blocks.find(i);
    if (it == blocks.end()) return ::testing::AssertionFailure() << "no data block " << i;
    if (it->second.size() > length) return ::testing::AssertionFailure() << "parity shorter than block " << i;
    if (!std::binary_search(lost.begin(), lost.end(), i)) std::copy(it->second.begin(), it->second.end(), data[i].begin());
    dataPointers.push_back(data[i].data());
  }
  std::vector<Bytes> parityCopies;
  std::vector<int> numbers;
  for (size_t j = 0; j < lost.size(); ++j) {
    parityCopies.push_back(parity[j].block);
    numbers.push_back(parity[j].index - k);
  }
  std::vector<unsigned char*> parityPointers;
  for (Bytes& p : parityCopies) parityPointers.push_back(p.data());
  if (FECDecode(static_cast<int>(length), dataPointers.data(), k, parityPointers.data(), numbers.data(),
                lost.data(), static_cast<unsigned short>(lost.size())) != 0)
    return ::testing::AssertionFailure() << "decode failed";
  for (int i : lost) {
    Bytes expected = blocks.at(i);
    expected.resize(length, 0);
    if (data[i] != expected) return ::testing::AssertionFailure() << "block " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Debug output captured for the close report.
class DebugCapture {
 public:
  DebugCapture() { testing::SetDebugOutputSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { testing::SetDebugOutputSink(nullptr, nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Text;
  }

 private:
  static void Sink(const char* text, void* self) {
    DebugCapture* capture = static_cast<DebugCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->m_Mutex);
    capture->m_Text += text;
  }
  std::mutex m_Mutex;
  std::string m_Text;
};

// ---- Fixture --------------------------------------------------------------------------------------

class SenderLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    // The 32-bit tick count wraps 1.5 s into every test: rounds, pacing and time-outs must not
    // notice.
    testing::ShiftTickCount(static_cast<uint32_t>(0u - 1500u - GetTickCount()));
#endif
    FECInitialize();
    m_pSender = RMCreateSender();
    ASSERT_NE(m_pSender, nullptr);
    ASSERT_TRUE(OpenEndpoints());
    for (TestEndpoint& requester : m_Requesters) ASSERT_TRUE(requester.Open(0));
  }

  void TearDown() override {
    if (m_pSender != nullptr) m_pSender->Release();
  }

  // Ports of a base P whose data and status ports this test can hold; spread by the clock so that
  // test programs running side by side do not meet.
  bool OpenEndpoints() {
    static unsigned next = 0;
    if (next == 0) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      next = 20000 + static_cast<unsigned>((now.QuadPart / 1000) % 9000) * 4;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
      const unsigned short port = static_cast<unsigned short>(next);
      next += 4;
      if (next > 60000) next = 20000;
      m_pData = std::make_unique<TestEndpoint>();
      m_pStatus = std::make_unique<TestEndpoint>();
      if (m_pData->Open(DataPort(port)) && m_pStatus->Open(StatusPort(port))) {
        m_wPort = port;
        return true;
      }
    }
    return false;
  }

  int Open(float rateKbps, float seconds, int flush, int syncMode, float redundancy,
           unsigned short maxPayload, unsigned short k) {
    return m_pSender->Open("127.0.0.1", "127.0.0.1", m_wPort, rateKbps, seconds, flush, syncMode,
                           redundancy, maxPayload, k);
  }

  bool NextData(DataPacket& packet, DWORD timeoutMs = kPacketWaitMs) {
    Bytes datagram;
    if (!m_pData->Receive(datagram, timeoutMs)) return false;
    packet = ParseData(datagram);
    return true;
  }

  bool NextStatus(_STATUS_PACKET& status, DWORD timeoutMs = kStatusWaitMs) {
    Bytes datagram;
    if (!m_pStatus->Receive(datagram, timeoutMs)) return false;
    m_nLastStatusSize = datagram.size();
    m_dwLastStatusArrival = GetTickCount();
    return ReadStatusPacket(datagram.data(), datagram.size(), status);
  }

  void SendRawRequest(const Bytes& datagram, int requester = 0) {
    ASSERT_TRUE(m_Requesters[requester].SendTo(datagram, CIpAddress("127.0.0.1", RequestPort(m_wPort))));
  }

  // Lets the tick count reach `sendTime` + ms: the clock is moved on where it can be.
  static void AgeAtLeast(DWORD sendTime, DWORD ms) {
    const DWORD age = GetTickCount() - sendTime;
    if (age >= ms) return;
#if defined(_WIN32)
    Sleep(ms - age);
#else
    testing::ShiftTickCount(ms - age);
#endif
  }

  // A request answering `status` from requester 0, 1 or 2, sent no sooner than roundTripMs after
  // the status packet.
  void SendRequest(const _STATUS_PACKET& status, DWORD roundTripMs, const Entries& entries,
                   uint32_t streamId = 0, int requester = 0) {
    AgeAtLeast(status.sendTime, roundTripMs);
    Bytes datagram(kMaxRequestSize);
    CRepairRequestWriter writer(datagram.data(), streamId ? streamId : status.streamId,
                                status.sendTime, status.roundId);
    for (const auto& [group, needed] : entries) writer.AddEntry(group, needed);
    datagram.resize(writer.Finish());
    SendRawRequest(datagram, requester);
  }

  // Waits until the sender has counted `count` datagrams (the count follows the send at once).
  bool WaitForSentCount(unsigned long count, DWORD timeoutMs = 60000) {
    const DWORD start = GetTickCount();
    while (m_pSender->GetSentPacketCount() < count) {
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(1);
    }
    return m_pSender->GetSentPacketCount() == count;
  }

  // Group 0 of four 50-byte fragments sent, with one parity packet, at 10000 Kbps with a 30 s
  // ring; `round1` is the status packet that opened the first round, and the data port is
  // drained.
  void OpenWithOneGroupOut(_STATUS_PACKET& round1) {
    ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 100, 4), 1);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(50, i).data(), 50, INFINITE, 1, 1, 0), 1);
    ASSERT_TRUE(WaitForSentCount(4 + 1));
    ASSERT_TRUE(NextStatus(round1));
    m_pData->Drain();
  }

  IReliableMulticastSender* m_pSender = nullptr;
  unsigned short m_wPort = 0;
  std::unique_ptr<TestEndpoint> m_pData;
  std::unique_ptr<TestEndpoint> m_pStatus;
  TestEndpoint m_Requesters[3];
  size_t m_nLastStatusSize = 0;
  DWORD m_dwLastStatusArrival = 0;
};

// ---- Open ---------------------------------------------------------------------------------------

TEST_F(SenderLoopback, OpenRefusesArgumentsThatWouldDivideOrWrapAndStaysReusable) {
  struct Case {
    const char* what;
    float rate, seconds, redundancy;
    unsigned short maxPayload, k;
  } cases[] = {
      {"zero rate", 0, 30, 1.2f, 1000, 32},          {"negative rate", -10, 30, 1.2f, 1000, 32},
      {"zero buffer time", 10000, 0, 1.2f, 1000, 32}, {"no ring", 0.001f, 1, 1.2f, 1000, 32},
      {"beyond memory", 1e30f, 1e30f, 1.2f, 1, 1},    {"group of 0", 10000, 30, 1.2f, 1000, 0},
      {"group of 129", 10000, 30, 1.2f, 1000, 129},  {"payload 0", 10000, 30, 1.2f, 0, 32},
      {"payload 8192", 10000, 30, 1.2f, 8192, 32},   {"redundancy 0.9", 10000, 30, 0.9f, 1000, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(c.rate, c.seconds, 0, 0, c.redundancy, c.maxPayload, c.k), 0) << c.what;
    EXPECT_EQ(m_pSender->SendFragment("x", 1, 0, 1, 1, 0), 0) << c.what;
  }
  EXPECT_EQ(m_pSender->Open("not an address", "127.0.0.1", m_wPort, 10000, 30, 0, 0, 1.2f, 1000, 32), 0);
  EXPECT_EQ(m_pSender->Open("127.0.0.1", "nowhere", m_wPort, 10000, 30, 0, 0, 1.2f, 1000, 32), 0);

  ASSERT_EQ(Open(10000, 1, 0, 0, 1.2f, 8191, 128), 1);
  EXPECT_EQ(m_pSender->SendFragment("x", 1, 0, 1, 1, 0), 1);
  DataPacket first;
  ASSERT_TRUE(NextData(first));
  // A second Open on an open sender fails and leaves it closed.
  EXPECT_EQ(Open(10000, 30, 0, 0, 1.2f, 1000, 32), 0);
  EXPECT_EQ(m_pSender->SendFragment("x", 1, 0, 1, 1, 0), 0);
  EXPECT_EQ(m_pSender->GetSentPacketCount(), 0u);
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 1000, 32), 1);
  DataPacket again;
  EXPECT_EQ(m_pSender->SendFragment("y", 1, 0, 1, 1, 0), 1);
  ASSERT_TRUE(NextData(again));
  EXPECT_NE(again.stream, first.stream);
  EXPECT_EQ(again.sequence, 0);
}

// ---- Data and parity ------------------------------------------------------------------------------

TEST_F(SenderLoopback, EveryFullGroupIsFollowedByItsParityBurst) {
  struct Case {
    unsigned short k;
    float redundancy;
    int burst;
  } cases[] = {{4, 1.2f, 1}, {32, 1.2f, 7}, {8, 1.0f, 0}, {16, 2.0f, 16}, {1, 1.5f, 1}};
  uint32_t previousStream = 0;
  uint32_t highBits = 0;  // stream ids are drawn over all 32 bits, not the 15 of rand
  for (const Case& c : cases) {
    SCOPED_TRACE("k=" + std::to_string(c.k) + " burst=" + std::to_string(c.burst));
    ASSERT_EQ(Open(100000, 30, 0, 0, c.redundancy, 100, c.k), 1);
    // Two full groups and one more fragment; fragments of 50 bytes or more never share a block.
    const int fragments = 2 * c.k + 1;
    std::vector<Bytes> sent;
    for (int i = 0; i < fragments; ++i) {
      sent.push_back(Pattern(static_cast<size_t>(50 + (i * 37) % 51), i));
      ASSERT_EQ(m_pSender->SendFragment(sent.back().data(), static_cast<unsigned short>(sent.back().size()),
                                        INFINITE, i % 2, (i + 1) % 2, 0), 1);
    }
    const int groups = (fragments + c.k - 1) / c.k;
    const int expected = fragments + (fragments / c.k) * c.burst;
    std::vector<DataPacket> packets;
    double bytes = 0;
    for (int i = 0; i < expected; ++i) {
      DataPacket p;
      ASSERT_TRUE(NextData(p)) << "packet " << i;
      packets.push_back(p);
      bytes += static_cast<double>(p.size);
    }
    ASSERT_TRUE(WaitForSentCount(static_cast<unsigned long>(expected)));
    EXPECT_EQ(m_pSender->GetSentBytes(), bytes);

    const uint32_t stream = packets[0].stream;
    EXPECT_GE(stream, 1u);
    EXPECT_NE(stream, previousStream);
    previousStream = stream;
    highBits |= stream & 0xFFFF8000u;

    int n = 0;
    for (int group = 0; group < groups; ++group) {
      std::map<int, Bytes> blocks;
      std::vector<DataPacket> parity;
      const int dataCount = std::min<int>(c.k, fragments - group * c.k);
      for (int index = 0; index < dataCount; ++index, ++n) {
        const DataPacket& p = packets[static_cast<size_t>(n)];
        EXPECT_EQ(p.stream, stream);
        EXPECT_EQ(p.sequence, n);
        EXPECT_EQ(p.group, group);
        EXPECT_EQ(p.sync, group);
        EXPECT_EQ(p.index, index);
        const int fragment = group * c.k + index;
        EXPECT_EQ(p.block, OneFragmentBlock(sent[static_cast<size_t>(fragment)], fragment % 2, (fragment + 1) % 2));
        blocks[index] = p.block;
      }
      if (dataCount < c.k) break;  // the last group is not full: no parity yet
      for (int j = 0; j < c.burst; ++j, ++n) {
        const DataPacket& p = packets[static_cast<size_t>(n)];
        EXPECT_EQ(p.sequence, n);
        EXPECT_EQ(p.group, group);
        EXPECT_EQ(p.index, c.k + j);
        parity.push_back(p);
      }
      if (c.burst > 0) {
        std::vector<int> lost;
        for (int j = 0; j < std::min(c.burst, static_cast<int>(c.k)); ++j) lost.push_back((j * 5) % c.k);
        std::sort(lost.begin(), lost.end());
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
        EXPECT_TRUE(RebuildsLostData(c.k, blocks, parity, lost));
      }
    }
    m_pSender->Close();
    EXPECT_EQ(m_pSender->GetSentPacketCount(), 0u);
    EXPECT_EQ(m_pSender->GetSentBytes(), 0.0);
  }
  // Five draws all below 2^15 would come once in 2^85 tries.
  EXPECT_NE(highBits, 0u);
}

TEST_F(SenderLoopback, FramesAreCutAndCarryTheSyncGroupOfEachMode) {
  // k = 1 and a ring of 4 groups (4000 bytes at 1000 kbit/s for 1/32 s): with sync mode 1 the
  // sync group stays until it leaves the ring or a sync point moves it.
  struct Case {
    int syncMode;
    uint16_t syncs[6];
  } cases[] = {{0, {0, 1, 2, 3, 4, 5}}, {1, {0, 0, 0, 3, 3, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("sync mode " + std::to_string(c.syncMode));
    ASSERT_EQ(Open(1000, 0.03125f, 0, c.syncMode, 1.0f, 1000, 1), 1);
    const Bytes frameA = Pattern(2500, 1), frameB = Pattern(2500, 2);
    EXPECT_EQ(m_pSender->SendFrame(frameA.data(), 2500, INFINITE, 0), 1);
    EXPECT_EQ(m_pSender->SendFrame(frameB.data(), 2500, INFINITE, 1), 1);
    EXPECT_EQ(m_pSender->SendFrame(frameB.data(), 0, INFINITE, 1), 1);  // queues nothing
    const Bytes tail = Pattern(600, 3);  // too long to share a block with the 500 bytes before it
    EXPECT_EQ(m_pSender->SendFragment(tail.data(), 600, INFINITE, 1, 1, 0), 1);

    const size_t offsets[3] = {0, 1000, 2000}, lengths[3] = {1000, 1000, 500};
    const int firsts[3] = {1, 0, 0}, lasts[3] = {0, 0, 1};
    for (int i = 0; i < 6; ++i) {
      DataPacket p;
      ASSERT_TRUE(NextData(p)) << i;
      const Bytes& frame = i < 3 ? frameA : frameB;
      const Bytes piece(frame.begin() + static_cast<long>(offsets[i % 3]),
                        frame.begin() + static_cast<long>(offsets[i % 3] + lengths[i % 3]));
      EXPECT_EQ(p.group, i);
      EXPECT_EQ(p.index, 0);
      EXPECT_EQ(p.sync, c.syncs[i]) << i;
      EXPECT_EQ(p.block, OneFragmentBlock(piece, firsts[i % 3], lasts[i % 3])) << i;
    }
    DataPacket p;
    ASSERT_TRUE(NextData(p));
    EXPECT_EQ(p.group, 6);
    EXPECT_EQ(p.block, OneFragmentBlock(tail, 1, 1));
    m_pSender->Close();
  }
}

TEST_F(SenderLoopback, FragmentsArePackedInQueueOrderWhileTheyFit) {
  // 32 kbit/s: the second 1000-byte block waits about a quarter second, long enough for the rest
  // of the queue to build up behind it.
  ASSERT_EQ(Open(32, 30, 0, 0, 1.2f, 1000, 32), 1);
  const Bytes big = Pattern(1001, 3);
  EXPECT_EQ(m_pSender->SendFragment(big.data(), 1001, 0, 1, 1, 0), 0);
  EXPECT_EQ(m_pSender->SendFragment(big.data(), 1000, 0, 1, 0, 0), 1);
  EXPECT_EQ(m_pSender->SendFragment(big.data(), 1000, 0, 0, 0, 0), 1);
  const Bytes six[3] = {Pattern(600, 4), Pattern(600, 5), Pattern(600, 6)};
  const Bytes hundred[2] = {Pattern(100, 7), Pattern(100, 8)};
  EXPECT_EQ(m_pSender->SendFragment(six[0].data(), 600, 0, 1, 0, 0), 1);
  EXPECT_EQ(m_pSender->SendFragment(six[1].data(), 600, 0, 0, 0, 0), 1);
  EXPECT_EQ(m_pSender->SendFragment(six[2].data(), 600, 0, 0, 1, 0), 1);
  EXPECT_EQ(m_pSender->SendFragment(hundred[0].data(), 100, 0, 1, 1, 0), 1);
  EXPECT_EQ(m_pSender->SendFragment(hundred[1].data(), 100, 0, 1, 1, 0), 1);

  const Bytes bigFragment(big.begin(), big.begin() + 1000);
  std::vector<Bytes> expected = {OneFragmentBlock(bigFragment, 1, 0), OneFragmentBlock(bigFragment, 0, 0),
                                 OneFragmentBlock(six[0], 1, 0), OneFragmentBlock(six[1], 0, 0)};
  Bytes shared(1002);
  CBlockWriter writer(shared.data(), shared.size());
  writer.Append(six[2].data(), 600, 0, 1);
  writer.Append(hundred[0].data(), 100, 1, 1);
  writer.Append(hundred[1].data(), 100, 1, 1);
  shared.resize(writer.Finish());
  expected.push_back(shared);
  for (size_t i = 0; i < expected.size(); ++i) {
    DataPacket p;
    ASSERT_TRUE(NextData(p)) << i;
    EXPECT_EQ(p.index, static_cast<int>(i));
    EXPECT_EQ(p.block, expected[i]) << i;
  }
}

TEST_F(SenderLoopback, FullQueueWaitsForASlotAndCloseIsPrompt) {
  // 8 kbit/s: about one second per 1000-byte datagram, so the 16 slots stay full.
  ASSERT_EQ(Open(8, 30, 0, 0, 1.2f, 1000, 32), 1);
  const Bytes payload = Pattern(1000, 9);
  // Pushes with a time-out of 0 until one is refused; that one must not wait.
  auto fillUp = [&] {
    int accepted = 0;
    for (; accepted < 20; ++accepted) {
      const DWORD start = GetTickCount();
      if (!m_pSender->SendFragment(payload.data(), 1000, 0, 1, 1, 0)) {
        EXPECT_LT(GetTickCount() - start, 1000u);
        break;
      }
    }
    return accepted;
  };
  const int accepted = fillUp();
  EXPECT_GE(accepted, 16);  // the send thread may already have taken the first two
  EXPECT_LE(accepted, 18);

  // Full: a longer time-out returns 1 as soon as the send thread packs the next block. Once the
  // pacing has set in, that is about one datagram time later.
  EXPECT_EQ(m_pSender->SendFragment(payload.data(), 1000, 20000, 1, 1, 0), 1);
  // With two datagrams out the pacing has set in: the next block is packed only after the next
  // datagram time, about a second away, however late the send thread started.
  for (const DWORD begin = GetTickCount();
       m_pSender->GetSentPacketCount() < 2 && GetTickCount() - begin < 20000;) {
    Sleep(5);
  }
  ASSERT_GE(m_pSender->GetSentPacketCount(), 2u);
  EXPECT_LE(fillUp(), 3);
  const DWORD waitStart = GetTickCount();
  EXPECT_EQ(m_pSender->SendFragment(payload.data(), 1000, 20000, 1, 1, 0), 1);
  EXPECT_GE(GetTickCount() - waitStart, 300u);
  EXPECT_EQ(fillUp(), 0);

  const DWORD start = GetTickCount();
  m_pSender->Close();
  EXPECT_LT(GetTickCount() - start, 700u);  // not held up by the pacing delay
  EXPECT_EQ(m_pSender->GetSentPacketCount(), 0u);

  // Closed: refused at once, whatever the time-out.
  EXPECT_EQ(m_pSender->SendFragment(payload.data(), 10, INFINITE, 1, 1, 0), 0);
  EXPECT_EQ(m_pSender->SendFrame(payload.data(), 10, INFINITE, 0), 0);
  EXPECT_EQ(m_pSender->SendFrame(payload.data(), 0, INFINITE, 0), 1);
}

TEST_F(SenderLoopback, CallersSharingAFullQueueAreEachAcceptedWithoutLimit) {
  // Four callers keep the 16 slots full while the send thread frees one at a time: a caller woken
  // for a slot that another took first must wait again, never give up before its time-out.
  ASSERT_EQ(Open(40000, 30, 0, 0, 1.0f, 1000, 32), 1);
  const Bytes payload = Pattern(1000, 6);
  constexpr int kCallers = 4, kEach = 300;
  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&] {
      int refused = 0;
      for (int i = 0; i < kEach; ++i) refused += m_pSender->SendFragment(payload.data(), 1000, INFINITE, 1, 1, 0) == 0;
      return refused;
    }));
  }
  for (std::future<int>& caller : callers) EXPECT_EQ(0, caller.get());
  EXPECT_TRUE(WaitForSentCount(kCallers * kEach));
}

TEST_F(SenderLoopback, CloseWakesSendsBlockedOnAFullQueue) {
  // 1 kbit/s: once the pacing has set in, a slot frees about every 8 s.
  ASSERT_EQ(Open(1, 30, 0, 0, 1.2f, 1000, 32), 1);
  const Bytes payload = Pattern(1000, 4);
  for (int i = 0; i < 40 && m_pSender->SendFragment(payload.data(), 1000, 0, 1, 1, 0); ++i) {
  }
  // Four calls that wait without limit; the send thread may still free a slot or two for the
  // first of them, the others are blocked when Close comes.
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return m_pSender->SendFragment(payload.data(), 1000, INFINITE, 1, 1, 0);
    }));
  }
  calls.push_back(std::async(std::launch::async, [&] {
    return m_pSender->SendFrame(payload.data(), 1000, INFINITE, 0);
  }));
  Sleep(200);
  const DWORD start = GetTickCount();
  m_pSender->Close();
  int refused = 0;
  for (std::future<int>& call : calls) {
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The object is left alive under the blocked calls, whose threads never join.
      ADD_FAILURE() << "a send blocked on the full queue outlived Close";
      m_pSender = nullptr;
      for (std::future<int>& leaked : calls) new std::future<int>(std::move(leaked));
      return;
    }
    if (call.get() == 0) ++refused;
  }
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_GE(refused, 2);
  // Open again: the sender is as good as new.
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 1000, 32), 1);
  EXPECT_EQ(m_pSender->SendFragment(payload.data(), 1000, INFINITE, 1, 1, 0), 1);
}

// ---- Flushing and the close report --------------------------------------------------------------

TEST_F(SenderLoopback, IdleSenderWithoutFlushingSendsOnlyStatus) {
  DebugCapture capture;
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 100, 32), 1);
  m_pSender->Close();
  // Nothing was sent: no report, only the ring that Open chose.
  EXPECT_EQ(capture.Text(), "Ring: 12000 groups of 32 packets of 100 bytes, 30.00 s of the stream\n");

  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 100, 32), 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(100, i).data(), 100, INFINITE, 1, 1, 0), 1);
  for (int i = 0; i < 10; ++i) {
    DataPacket p;
    ASSERT_TRUE(NextData(p));
    EXPECT_EQ(p.index, i);
  }
  _STATUS_PACKET status;
  ASSERT_TRUE(NextStatus(status));
  EXPECT_EQ(status.nextGroupId, 0);
  EXPECT_TRUE(m_pData->Drain().empty());  // the partial group waits for more data
  m_pSender->Close();
  EXPECT_NE(capture.Text().find("*** Flush Count: 0, Payload Count: 10, Total Count: 10 ***"), std::string::npos);
}

TEST_F(SenderLoopback, IdleGroupIsFlushedThenReportedAtRelease) {
  DebugCapture capture;
  ASSERT_EQ(Open(10000, 30, 1, 0, 1.2f, 100, 32), 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(100, i).data(), 100, INFINITE, 1, 1, 0), 1);

  const Bytes flushBlock(kFlushBlock, kFlushBlock + kFlushBlockSize);
  int ours = 0;
  std::vector<DWORD> flushTimes;
  for (int index = 0; index < 32; ++index) {
    DataPacket p;
    ASSERT_TRUE(NextData(p)) << index;
    EXPECT_EQ(p.group, 0);
    EXPECT_EQ(p.index, index);
    if (p.block == flushBlock) {
      EXPECT_EQ(p.size, 13u);
      flushTimes.push_back(p.arrival);
    } else {
      EXPECT_EQ(p.block, OneFragmentBlock(Pattern(100, ours), 1, 1));
      ++ours;
    }
  }
  EXPECT_EQ(ours, 10);
  ASSERT_EQ(flushTimes.size(), 22u);
  // One flush per 500 / 32 = 15 ms of idleness (the tick count may round a step down by 1 ms).
  EXPECT_GE(flushTimes.back() - flushTimes.front(), 21u * 13u);
  for (int j = 0; j < 7; ++j) {
    DataPacket p;
    ASSERT_TRUE(NextData(p));
    EXPECT_EQ(p.group, 0);
    EXPECT_EQ(p.index, 32 + j);
  }
  ASSERT_TRUE(WaitForSentCount(39));

  m_pSender->Release();  // open: closes, reports, frees
  m_pSender = nullptr;
  EXPECT_EQ(capture.Text(),
            "Ring: 12000 groups of 32 packets of 100 bytes, 30.00 s of the stream\n"
            "*** Flush Count: 22, Payload Count: 10, Total Count: 39 ***"
            "*** Flush Ratio: 56%, Payload Ratio: 25% ***\n"
            "*** Payload Bytes: 1000, Total Sent Bytes: 2207, Ratio: 45% ***\n"
            "*** Average Payload Size: 100 ***\n");
}

// Totals beyond 2^32 bytes and datagrams: nothing in the report wraps.
TEST(SenderCloseReport, TotalsBeyond32BitsArePrintedWhole) {
  DebugCapture capture;
  // 1400-byte fragments, 4.6 million of them, among 5 billion datagrams.
  const SenderTotals totals{400000000, 4600000, 5000000000, 6440000000,
                            4600000.0 * 1413 + 400000000.0 * 13};
  WriteSenderCloseReport(totals);
  EXPECT_EQ(capture.Text(),
            "*** Flush Count: 400000000, Payload Count: 4600000, Total Count: 5000000000 ***"
            "*** Flush Ratio: 8%, Payload Ratio: 0% ***\n"
            "*** Payload Bytes: 6440000000, Total Sent Bytes: 11699800000, Ratio: 55% ***\n"
            "*** Average Payload Size: 1400 ***\n");
}

// ---- Repair rounds ------------------------------------------------------------------------------

TEST_F(SenderLoopback, StatusRoundsFollowTheMeasuredRoundTrip) {
  // Let the 32-bit tick count wrap during the first round.
#if !defined(_WIN32)
  testing::ShiftTickCount(static_cast<uint32_t>(0u - 1000u - GetTickCount()));
#endif
  const DWORD opened = GetTickCount();
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 1000, 32), 1);

  _STATUS_PACKET first;
  ASSERT_TRUE(NextStatus(first));
  EXPECT_EQ(m_nLastStatusSize, 12u);
  EXPECT_GE(m_dwLastStatusArrival - opened, 1900u);
  EXPECT_EQ(first.roundId, 1);
  EXPECT_EQ(first.nextGroupId, 0);
  EXPECT_NE(first.streamId, 0u);

  // Until a request is answered the rounds last 2000 ms.
  _STATUS_PACKET second;
  const DWORD firstArrival = m_dwLastStatusArrival;
  ASSERT_TRUE(NextStatus(second));
  EXPECT_EQ(second.roundId, 2);
  EXPECT_GE(m_dwLastStatusArrival - firstArrival, 1900u);
  EXPECT_GE(second.sendTime - first.sendTime, 1990u);

  // A request echoing round 2 with a round trip of 100 ms gives rounds of 200 ms from round 3.
  SendRequest(second, 100, {});
  _STATUS_PACKET third, fourth;
  ASSERT_TRUE(NextStatus(third));
  ASSERT_TRUE(NextStatus(fourth));
  EXPECT_EQ(third.roundId, 3);
  EXPECT_EQ(fourth.roundId, 4);
  const DWORD interval = fourth.sendTime - third.sendTime;
  EXPECT_GE(interval, 200u);
  EXPECT_LT(interval, 1500u);
  EXPECT_EQ(fourth.streamId, first.streamId);

  // Data moves the next group id: a full group of 32 makes it 1.
  const Bytes payload = Pattern(600, 5);  // one per block
  for (int i = 0; i < 32; ++i) ASSERT_EQ(m_pSender->SendFragment(payload.data(), 600, INFINITE, 1, 1, 0), 1);
  ASSERT_TRUE(WaitForSentCount(32 + 7));
  _STATUS_PACKET later;
  do {
    ASSERT_TRUE(NextStatus(later));
  } while (later.nextGroupId == 0);
  EXPECT_EQ(later.nextGroupId, 1);
}

// A sender that lingers after each status packet, so that an answer to it arrives before the
// send thread goes on.
class LingeringStatusSender : public CReliableMulticastSender {
 public:
  explicit LingeringStatusSender(DWORD lingerMs) : m_dwLingerMs(lingerMs) {}
  // The send thread calls SendStatus: it must be joined before this part of the object goes.
  ~LingeringStatusSender() override { Close(); }

 protected:
  void SendStatus() override {
    CReliableMulticastSender::SendStatus();
    Sleep(m_dwLingerMs);
  }

 private:
  const DWORD m_dwLingerMs;
};

TEST_F(SenderLoopback, ARoundsLengthIsFixedBeforeItsStatusPacketGoesOut) {
  m_pSender->Release();
  m_pSender = new LingeringStatusSender(1000);
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 1000, 32), 1);
  _STATUS_PACKET round1, round2, round3;
  ASSERT_TRUE(NextStatus(round1));
  // Answered at once with a round trip of 100 ms, while the sender still lingers: the sample
  // sets the rounds from round 2 on (200 ms plus the lingering), never round 1 itself.
  SendRequest(round1, 100, {});
  ASSERT_TRUE(NextStatus(round2));
  ASSERT_TRUE(NextStatus(round3));
  // Less one 16 ms step of a Windows tick count.
  EXPECT_GE(round2.sendTime - round1.sendTime, 2000u + 1000u - 16u);
  EXPECT_LT(round3.sendTime - round2.sendTime, 1990u);
}

TEST_F(SenderLoopback, FirstRoundFollowsTheFirstFullGroupThenTheIntervalsHold) {
  const DWORD opened = GetTickCount();
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.2f, 100, 4), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(50, i).data(), 50, INFINITE, 1, 1, 0), 1);

  // Round 1 comes once group 0 and its parity burst are out, not 2000 ms after Open.
  _STATUS_PACKET first;
  ASSERT_TRUE(NextStatus(first));
  EXPECT_EQ(first.roundId, 1);
  EXPECT_EQ(first.nextGroupId, 1);
  EXPECT_LT(first.sendTime - opened, 1000u);
  EXPECT_EQ(m_pData->Drain().size(), 5u);  // the whole group went before the status packet

  // Nothing measured yet: the next round follows the usual 2000 ms.
  _STATUS_PACKET second;
  ASSERT_TRUE(NextStatus(second));
  EXPECT_EQ(second.roundId, 2);
  EXPECT_GE(second.sendTime - first.sendTime, 1990u);
}

TEST_F(SenderLoopback, RepairsAreMergedPerRoundAndGoBeforeDataAndStatus) {
  // 200 kbit/s: about 40 ms per 1013-byte datagram. k = 8, redundancy 1.2: 2 parity per group.
  ASSERT_EQ(Open(200, 30, 0, 0, 1.2f, 1000, 8), 1);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(1000, i).data(), 1000, INFINITE, 1, 1, 0), 1);
  _STATUS_PACKET round1;
  ASSERT_TRUE(NextStatus(round1));
  ASSERT_TRUE(WaitForSentCount(24 + 6));
  std::map<int, std::map<int, Bytes>> blocks;
  std::map<int, std::vector<DataPacket>> parity;
  for (const Bytes& datagram : m_pData->Drain()) {
    const DataPacket p = ParseData(datagram);
    if (p.index < 8) blocks[p.group][p.index] = p.block; else parity[p.group].push_back(p);
  }
  ASSERT_EQ(blocks.size(), 3u);

  // Round 1: receivers missing 3 and 5 packets of group 0 obtain 6 in all; 2 more add nothing.
  // Round trips of 250 ms make the next rounds 500 ms long.
  SendRequest(round1, 250, {{0, 3}, {1, 1}}, 0, 0);
  SendRequest(round1, 250, {{0, 5}}, 0, 1);
  SendRequest(round1, 250, {{0, 2}, {1, 1}}, 0, 2);
  _STATUS_PACKET round2;
  ASSERT_TRUE(NextStatus(round2));
  ASSERT_EQ(round2.roundId, 2);
  EXPECT_EQ(round2.nextGroupId, 3);
  // The send thread may take the first request's repairs before the others are merged, so only
  // the totals and each group's parity numbers are fixed here.
  std::map<int, std::vector<int>> repairIndices;
  int sequence = 30;
  for (const Bytes& datagram : m_pData->Drain()) {
    const DataPacket p = ParseData(datagram);
    EXPECT_EQ(p.sequence, sequence++);
    repairIndices[p.group].push_back(p.index);
    parity[p.group].push_back(p);
  }
  EXPECT_EQ(sequence, 38);
  EXPECT_EQ(repairIndices[0], (std::vector<int>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(repairIndices[1], (std::vector<int>{10, 11}));
  EXPECT_EQ(repairIndices.size(), 2u);
  EXPECT_TRUE(RebuildsLostData(8, blocks[0], parity[0], {0, 1, 2, 3, 4, 5, 6, 7}));

  // Round 2: keep new data queued, then ask for 30 repairs (about 1.2 s of sending, longer than
  // the 500 ms round). They must not interleave with new data, and the round-3 status packet
  // must come after all of them.
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    const Bytes payload = Pattern(1000, 99);
    while (!stop) m_pSender->SendFragment(payload.data(), 1000, 100, 1, 1, 0);
  });
  const unsigned long sentBefore = m_pSender->GetSentPacketCount();
  SendRequest(round2, 250, {{2, 8}, {0, 8}, {1, 8}});
  _STATUS_PACKET round3;
  ASSERT_TRUE(NextStatus(round3));
  EXPECT_EQ(round3.roundId, 3);
  stop = true;
  producer.join();

  std::vector<DataPacket> after;
  for (const Bytes& datagram : m_pData->Drain()) after.push_back(ParseData(datagram));
  std::vector<size_t> repairAt;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i].group < 3) repairAt.push_back(i);
  ASSERT_EQ(repairAt.size(), 30u);
  EXPECT_EQ(repairAt.back() - repairAt.front(), 29u);  // consecutive: no new data in between
  // Only the datagrams already under way when the request was merged precede the repairs.
  EXPECT_LE(after[repairAt.front()].sequence - sentBefore, 10u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(after[repairAt[i]].group, i / 10) << i;
}

TEST_F(SenderLoopback, ARingSmallerThanABatchNeverSendsASlotsNewerPayloadForAnOlderPacket) {
  // One group of two slots, and no pacing to speak of: batches hold many packets of the same
  // two slots. Each datagram must still carry its own fragment.
  ASSERT_EQ(Open(100000, 0.00001f, 0, 0, 1.0f, 100, 2), 1);
  constexpr int kFragments = 48;
  std::vector<Bytes> sent;
  for (int i = 0; i < kFragments; ++i) {
    sent.push_back(Pattern(static_cast<size_t>(50 + (i * 13) % 51), i));
    ASSERT_EQ(m_pSender->SendFragment(sent.back().data(), static_cast<unsigned short>(sent.back().size()),
                                      INFINITE, 1, 1, 0), 1);
  }
  for (int i = 0; i < kFragments; ++i) {
    DataPacket p;
    ASSERT_TRUE(NextData(p)) << "packet " << i;
    ASSERT_EQ(p.sequence, i);
    EXPECT_EQ(p.group, i / 2);
    EXPECT_EQ(p.index, i % 2);
    EXPECT_EQ(p.block, OneFragmentBlock(sent[static_cast<size_t>(i)], 1, 1)) << "packet " << i;
  }
}

TEST_F(SenderLoopback, RequestsThatBreakTheRulesChangeNothing) {
  _STATUS_PACKET round1;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneGroupOut(round1));

  // Another stream; a length that is not 12 + 3n (15 bytes claiming 2 entries); 477 entries;
  // an entry count that runs past the datagram. All would ask for group 0 with a 100 ms sample.
  SendRequest(round1, 100, {{0, 3}}, round1.streamId ^ 0x4000);
  Bytes shortRequest(kMaxRequestSize);
  CRepairRequestWriter shortWriter(shortRequest.data(), round1.streamId, round1.sendTime, round1.roundId);
  shortWriter.AddEntry(0, 3);
  shortWriter.AddEntry(0, 3);
  shortWriter.Finish();
  shortRequest.resize(15);
  SendRawRequest(shortRequest);
  Bytes tooMany(RepairRequestSize(477), 0);
  WriteLE32(&tooMany[0], round1.streamId);
  WriteLE32(&tooMany[4], round1.sendTime);
  WriteLE16(&tooMany[8], round1.roundId);
  WriteLE16(&tooMany[10], 477);
  for (int i = 0; i < 477; ++i) tooMany[RepairRequestSize(i) + 2] = 3;
  SendRawRequest(tooMany);
  Bytes overrun = tooMany;
  overrun.resize(RepairRequestSize(2));
  SendRawRequest(overrun);
  // Echoes of a send time or a round this sender never stamped: whoever sends them did not see
  // its status packet, and may neither set the round length nor ask for repairs.
  for (const auto& [sendTime, round] : std::vector<std::pair<DWORD, WORD>>{
           {round1.sendTime - 100, round1.roundId},
           {round1.sendTime + 1, round1.roundId},
           {round1.sendTime, static_cast<WORD>(round1.roundId + 1)}}) {
    Bytes forged(kMaxRequestSize);
    CRepairRequestWriter writer(forged.data(), round1.streamId, sendTime, round);
    writer.AddEntry(0, 3);
    forged.resize(writer.Finish());
    SendRawRequest(forged, 1);
  }

  _STATUS_PACKET round2;
  ASSERT_TRUE(NextStatus(round2));
  EXPECT_TRUE(m_pData->Drain().empty());

  // A proper request of round 2 is answered with 2 packets (round trip 700 ms: from round 3 on
  // the rounds last 1400 ms). Had any sample of round 1 been taken, round 3 would come early.
  SendRequest(round2, 700, {{0, 1}});
  for (int i = 0; i < 2; ++i) {
    DataPacket repair;
    ASSERT_TRUE(NextData(repair));
    EXPECT_EQ(repair.group, 0);
    EXPECT_EQ(repair.index, 4 + 1 + i);
  }
  // The same source again in the same round counts no more, however much it asks for.
  SendRequest(round2, 700, {{0, 4}});
  _STATUS_PACKET round3, round4;
  ASSERT_TRUE(NextStatus(round3));
  EXPECT_GE(round3.sendTime - round2.sendTime, 1990u);
  ASSERT_TRUE(NextStatus(round4));
  EXPECT_GE(round4.sendTime - round3.sendTime, 1400u);
  EXPECT_LT(round4.sendTime - round3.sendTime, 1990u);
  EXPECT_TRUE(m_pData->Drain().empty());
}

// The request thread merges what one receive call brought under one lock hold; each datagram
// of the batch is judged as it would be alone.
TEST_F(SenderLoopback, ABatchOfRequestsIsJudgedDatagramByDatagram) {
  _STATUS_PACKET round1;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneGroupOut(round1));

  struct Case {
    const char* source;
    u_short port;
    uint32_t streamId;
    uint8_t needed;
    int error;
  };
  // Group 0 gets 3 packets for 2 missing, then 1 more for 3 missing: 4 in all. The same
  // source again, another stream and a datagram cut by the receive would each make it 5.
  const Case cases[] = {{"127.0.0.1", 41001, round1.streamId, 2, 0},
                        {"127.0.0.1", 41001, round1.streamId, 4, 0},
                        {"127.0.0.2", 41001, round1.streamId ^ 1, 4, 0},
                        {"127.0.0.3", 41001, round1.streamId, 4, WSAEMSGSIZE},
                        {"127.0.0.1", 41002, round1.streamId, 3, 0}};
  constexpr int kCases = sizeof cases / sizeof cases[0];
  std::vector<Bytes> datagrams(kCases, Bytes(kMaxRequestSize));
  _DATAGRAM batch[kCases];
  for (int i = 0; i < kCases; ++i) {
    CRepairRequestWriter writer(datagrams[i].data(), cases[i].streamId, round1.sendTime, round1.roundId);
    writer.AddEntry(0, cases[i].needed);
    batch[i].buf = reinterpret_cast<char*>(datagrams[i].data());
    batch[i].len = static_cast<unsigned long>(kMaxRequestSize);
    batch[i].bytes = static_cast<unsigned long>(writer.Finish());
    batch[i].error = cases[i].error;
    CIpAddress(cases[i].source, cases[i].port).GetSockAddr(batch[i].address);
  }
  static_cast<CReliableMulticastSender*>(m_pSender)->HandleRequestBatch(batch, kCases);

  _STATUS_PACKET round2;
  ASSERT_TRUE(NextStatus(round2));
  std::vector<int> indices;
  for (const Bytes& datagram : m_pData->Drain()) {
    const DataPacket p = ParseData(datagram);
    EXPECT_EQ(p.group, 0);
    indices.push_back(p.index);
  }
  EXPECT_EQ(indices, (std::vector<int>{5, 6, 7, 8}));
}

// A receiver's answer to the last round that comes in after the next status packet gives a
// round-trip sample only; the same receiver's answer to the round under way still gets its
// repairs.
TEST_F(SenderLoopback, ALateAnswerDoesNotUseUpTheReceiversAnswerToTheNextRound) {
  ASSERT_EQ(Open(10000, 30, 0, 0, 1.0f, 100, 4), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(m_pSender->SendFragment(Pattern(50, i).data(), 50, INFINITE, 1, 1, 0), 1);
  _STATUS_PACKET round1, round2, round3;
  ASSERT_TRUE(NextStatus(round1));
  ASSERT_TRUE(NextStatus(round2));
  ASSERT_EQ(m_pData->Drain().size(), 4u);

  SendRequest(round1, 0, {{0, 3}});
  SendRequest(round2, 0, {{0, 1}});
  ASSERT_TRUE(NextStatus(round3));
  const std::vector<Bytes> repairs = m_pData->Drain();
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(ParseData(repairs[0]).group, 0);
}

TEST_F(SenderLoopback, RepairsGoInAscendingGroupOrderAcrossTheWrap) {
  // k = 1, no proactive parity, a ring of 4 groups and no practical rate limit: 65537 fragments
  // make groups 0..65535 and then group 0 again.
  ASSERT_EQ(Open(1e6f, 2.5e-7f, 0, 0, 1.0f, 8, 1), 1);
  const uint8_t fragment[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 65537; ++i) ASSERT_EQ(m_pSender->SendFragment(fragment, 8, INFINITE, 1, 1, 0), 1);
  ASSERT_TRUE(WaitForSentCount(65537));
  m_pData->Drain();
  m_pStatus->Drain();

  _STATUS_PACKET status;
  ASSERT_TRUE(NextStatus(status));
  EXPECT_EQ(status.nextGroupId, 1);
  SendRequest(status, 0, {{65534, 1}, {65535, 1}, {0, 1}});
  DataPacket a, b, c;
  ASSERT_TRUE(NextData(a));
  ASSERT_TRUE(NextData(b));
  ASSERT_TRUE(NextData(c));
  EXPECT_EQ(a.group, 0);
  EXPECT_EQ(b.group, 65534);
  EXPECT_EQ(c.group, 65535);
  const std::map<int, Bytes> block = {{0, OneFragmentBlock(Bytes(fragment, fragment + 8), 1, 1)}};
  for (const DataPacket& p : {a, b, c}) {
    EXPECT_EQ(p.index, 1);  // parity number 0 of a group of one
    EXPECT_TRUE(RebuildsLostData(1, block, {p}, {0}));
  }
}

// ---- Pacing and allocation ------------------------------------------------------------------------

TEST_F(SenderLoopback, PacingHoldsTheRateLimit) {
  struct Case {
    const char* what;
    float rateKbps;
    uint32_t batchDelayMs;  // how much longer the system takes for each batch of datagrams
  } cases[] = {
      {"2000 kbit/s", 2000, 0},  // 256,000 bytes per second
      // About one datagram per ms: the time a slow system takes to send what was batched before
      // a pacing sleep must count as time slept, or the rate falls to a third.
      {"8000 kbit/s on a slow system", 8000, 3},
  };
  for (const Case& c : cases) {
#if defined(_WIN32)
    if (c.batchDelayMs != 0) continue;  // no slow system to play there
#else
    kestrum::testing::DelayDatagramBatches(c.batchDelayMs);
#endif
    ASSERT_EQ(Open(c.rateKbps, 30, 0, 0, 1.2f, 1000, 32), 1) << c.what;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      const Bytes payload = Pattern(1000, 1);
      while (!stop) m_pSender->SendFragment(payload.data(), 1000, 100, 1, 1, 0);
    });
    std::thread drain([&] {
      Bytes datagram;
      while (!stop) m_pData->Receive(datagram, 100);
    });
    Sleep(500);
    LARGE_INTEGER t0, t1, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    const double bytes0 = m_pSender->GetSentBytes();
    Sleep(2500);
    QueryPerformanceCounter(&t1);
    const double bytes1 = m_pSender->GetSentBytes();
    stop = true;
    producer.join();
    drain.join();
    m_pSender->Close();
#if !defined(_WIN32)
    kestrum::testing::DelayDatagramBatches(0);
#endif
    const double seconds =
        static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(frequency.QuadPart);
    const double ratio = (bytes1 - bytes0) * 8 / seconds / (c.rateKbps * 1024);
    // The limit holds everywhere. How close the sender comes to it depends on how punctually its
    // waits end, and Wine's end late on a busy machine.
    EXPECT_GT(ratio, kestrum::test::RunningUnderWine() ? 0.4 : 0.7) << c.what;
    EXPECT_LT(ratio, 1.05) << c.what;
  }
}

TEST_F(SenderLoopback, NothingIsAllocatedPerFragmentOrPacketAfterOpen) {
  ASSERT_EQ(Open(100000, 30, 1, 0, 1.2f, 500, 8), 1);
  testing::ScopedAllocationCounter all(testing::ScopedAllocationCounter::Scope::kAllThreads);
  testing::ScopedAllocationCounter mine(testing::ScopedAllocationCounter::Scope::kThisThread);

  const Bytes payload = Pattern(500, 4);
  // 251 to 500 bytes: one fragment per block.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(m_pSender->SendFragment(payload.data(), static_cast<unsigned short>(251 + i % 250), INFINITE, 1, 1, 0), 1);
  // The first round may start before the last groups went out: the request answers a round
  // that names them all.
  _STATUS_PACKET answered;
  do {
    ASSERT_TRUE(NextStatus(answered));
  } while (answered.nextGroupId < 25);
  SendRequest(answered, 0, {{3, 2}, {10, 8}, {24, 1}});
  _STATUS_PACKET next, afterNext;
  ASSERT_TRUE(NextStatus(next));
  ASSERT_TRUE(NextStatus(afterNext));
  const uint64_t senderAllocations = all.Count() - mine.Count();
  // 200 fragments, 25 groups with 2 parity each, 3 + 10 + 2 repairs; no group is left to flush.
  EXPECT_GE(m_pSender->GetSentPacketCount(), 200u + 50u + 15u);
  EXPECT_EQ(senderAllocations, 0u);
}

}  // namespace
}  // namespace kestrum
