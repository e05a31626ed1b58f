// Faults injected across hosts: a sender (host 1) and receivers (hosts 2 and 3) on a private
// bridge in network namespaces, nftables rules making the faults. A sender that vanishes and a
// new one on the same host; a receiver that joins late; a receiver that stops reading for longer
// than its ring; two seconds of total loss; and a host that floods every port with hostile
// datagrams while the stream goes on.
#include "tests/engine/switched_hosts.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(FaultInjection, NeedsNetworkNamespaces) { KESTRUM_REQUIRE_NETNS(); }

#else

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/resident_memory.h"
#include "tests/support/sanitizers.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPort = 8100;
constexpr char kGroup[] = "239.192.17.5";
constexpr unsigned short kPayload = 1000;
constexpr unsigned short kGroupSize = 16;
constexpr float kRateKbps = 9766.0f;  // 10 Mbit/s: about 1250 fragments a second

// Fragment n of a stream: its number and bytes that follow from it.
void FillFragment(uint32_t stream, uint32_t n, uint8_t* out) {
  memcpy(out, &n, 4);
  memcpy(out + 4, &stream, 4);
  for (int i = 8; i < kPayload; ++i) out[i] = static_cast<uint8_t>(n * 7 + stream + static_cast<uint32_t>(i));
}

// Follows the streams a receiver delivers: each fragment must be the next of its stream (or the
// first one seen, for a receiver that joined late), whole and intact; a lost packet (one
// fragment each) moves the expectation on by one. Streams are told apart by the tag the test
// put in their fragments.
class Follower final : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_nStarts;
    m_bFirst = true;
  }
  void OnData(const void* data, unsigned short length, unsigned long, int first, int last) override {
    if (m_dwStallMs != 0 && m_nDelivered == m_nStallAfter) Sleep(m_dwStallMs);
    std::lock_guard<std::mutex> lock(m_Mutex);
    uint32_t n, stream;
    memcpy(&n, data, 4);
    memcpy(&stream, static_cast<const uint8_t*>(data) + 4, 4);
    uint8_t expected[kPayload];
    FillFragment(stream, n, expected);
    if (length != kPayload || !first || !last || memcmp(data, expected, kPayload) != 0) {
      Fail("fragment " + std::to_string(n) + " is damaged");
    } else if (!m_bFirst && (stream != m_dwStream || n != m_dwNext)) {
      Fail("fragment " + std::to_string(n) + " of stream " + std::to_string(stream) +
           " where " + std::to_string(m_dwNext) + " of " + std::to_string(m_dwStream) + " was due");
    }
    if (m_bFirst) m_dwFirstNumber = n;
    m_bFirst = false;
    m_dwStream = stream;
    m_dwNext = n + 1;
    ++m_nDelivered;
    ++m_PerStream[stream];
    m_Changed.notify_all();
  }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_dwNext;
    ++m_nLost;
    ++m_LostPerStream[m_dwStream];
    m_Changed.notify_all();
  }

  // Waits until `count` fragments of `stream` were delivered.
  bool WaitFor(uint32_t stream, uint64_t count, DWORD timeoutMs = 120000) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_PerStream[stream] >= count || !m_sError.empty(); }) &&
           m_sError.empty();
  }
  // The receive thread sleeps `ms` inside the callback once `after` fragments were delivered.
  void StallOnce(uint64_t after, DWORD ms) {
    m_nStallAfter = after;
    m_dwStallMs = ms;
  }

  std::string Error() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_sError;
  }
  int Starts() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nStarts;
  }
  uint64_t Delivered(uint32_t stream) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PerStream[stream];
  }
  uint64_t Lost(uint32_t stream) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LostPerStream[stream];
  }
  uint32_t FirstNumber() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_dwFirstNumber;
  }

 private:
  void Fail(const std::string& what) {
    if (m_sError.empty()) m_sError = what;
  }
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bFirst = true;
  uint32_t m_dwStream = 0, m_dwNext = 0, m_dwFirstNumber = 0;
  uint64_t m_nDelivered = 0, m_nLost = 0;
  std::map<uint32_t, uint64_t> m_PerStream, m_LostPerStream;
  int m_nStarts = 0;
  std::string m_sError;
  std::atomic<uint64_t> m_nStallAfter{0};
  std::atomic<DWORD> m_dwStallMs{0};
};

// A sender on its host that queues numbered fragments of one stream tag from its own thread.
class Producer {
 public:
  Producer(Host& host, uint32_t tag, float bufferSeconds = 5.0f) : m_Host(host), m_dwTag(tag) {
    m_pSender = RMCreateSender();
    host.Run([&] {
      m_bOpen = m_pSender->Open(host.Address().c_str(), kGroup, kPort, kRateKbps, bufferSeconds,
                                1, 0, 1.2f, kPayload, kGroupSize) == 1;
    });
  }
  ~Producer() {
    Stop();
    m_Host.Run([&] { m_pSender->Release(); });
  }
  bool Open() const { return m_bOpen; }
  // Queues fragments 0 .. count - 1 on a thread of its own.
  void Start(uint32_t count) {
    m_Thread = std::thread([this, count] {
      uint8_t fragment[kPayload];
      for (uint32_t n = 0; n < count && !m_bStop; ++n) {
        FillFragment(m_dwTag, n, fragment);
        while (!m_bStop && !m_pSender->SendFragment(fragment, kPayload, 200, 1, 1, 0)) {
        }
        m_nQueued = n + 1;
      }
    });
  }
  void Stop() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }
  uint32_t Queued() const { return m_nQueued; }

 private:
  Host& m_Host;
  uint32_t m_dwTag;
  IReliableMulticastSender* m_pSender = nullptr;
  bool m_bOpen = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint32_t> m_nQueued{0};
  std::thread m_Thread;
};

// Receivers on their hosts, released before their followers go.
class Receivers {
 public:
  void Add(Host& host, float bufferSeconds = 5.0f, unsigned long filterAddress = 0) {
    m_Followers.push_back(std::make_unique<Follower>());
    IReliableMulticastReceiver* receiver = RMCreateReceiver(m_Followers.back().get(), 0);
    m_Receivers.push_back(receiver);
    m_Hosts.push_back(&host);
    host.Run([&] {
      m_nOpened += receiver->Open(host.Address().c_str(), kGroup, kPort, kRateKbps, bufferSeconds,
                                  kPayload, kGroupSize);
      if (filterAddress != 0) receiver->SetSourceFilter(filterAddress, 0);
    });
  }
  ~Receivers() {
    for (size_t i = 0; i < m_Receivers.size(); ++i) m_Hosts[i]->Run([&] { m_Receivers[i]->Release(); });
  }
  Follower& operator[](size_t i) { return *m_Followers[i]; }
  int Opened() const { return m_nOpened; }

 private:
  std::vector<std::unique_ptr<Follower>> m_Followers;
  std::vector<IReliableMulticastReceiver*> m_Receivers;
  std::vector<Host*> m_Hosts;
  int m_nOpened = 0;
};

std::string DataAndStatusPorts() {
  return "{ " + std::to_string(kPort) + ", " + std::to_string(StatusPort(kPort)) + " }";
}

// A sender's host (1) and two receivers' hosts (2 and 3) on one bridge, where drop rules can
// be made; the receivers are opened by the case, which may add hosts of its own.
class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUM_REQUIRE_DROP_RULES();
    ASSERT_TRUE(m_Network.Ok()) << m_Network.Error();
  }
  // A receiver on each of the two receivers' hosts, with rings of bufferSeconds.
  void OpenReceivers(float bufferSeconds = 5.0f) {
    m_Receivers.Add(m_First, bufferSeconds);
    m_Receivers.Add(m_Second, bufferSeconds);
    ASSERT_EQ(m_Receivers.Opened(), 2);
  }

  SwitchedHosts m_Network{3};
  Host& m_SenderHost = m_Network[0];
  Host& m_First = m_Network[1];
  Host& m_Second = m_Network[2];
  // Closed before the hosts go.
  Receivers m_Receivers;
};

TEST_F(FaultInjection, ASenderThatVanishesIsFollowedByTheNextFromItsStartAndItsTailIsLost) {
  ASSERT_NO_FATAL_FAILURE(OpenReceivers());
  {
    Producer first(m_SenderHost, 1);
    ASSERT_TRUE(first.Open());
    first.Start(1000000);
    ASSERT_TRUE(m_Receivers[0].WaitFor(1, 2000)) << m_Receivers[0].Error();
    ASSERT_TRUE(m_Receivers[1].WaitFor(1, 2000)) << m_Receivers[1].Error();
    // The data stops reaching anyone mid-stream; the status packets still name the groups that
    // the receivers now miss (a round lasts at most 2 s). Then the host goes silent, and its
    // sender goes without a word.
    ASSERT_GE(m_SenderHost.AddDropRule("output", "udp dport " + std::to_string(kPort)), 0)
        << m_Network.Error();
    Sleep(2500);
    ASSERT_GE(m_SenderHost.AddDropRule("output", "udp dport " + DataAndStatusPorts()), 0)
        << m_Network.Error();
  }
  ASSERT_TRUE(m_SenderHost.ClearDropRules()) << m_Network.Error();
  Producer second(m_SenderHost, 2);
  ASSERT_TRUE(second.Open());
  second.Start(3000);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    EXPECT_TRUE(m_Receivers[i].WaitFor(2, 3000)) << m_Receivers[i].Error();
    EXPECT_EQ(m_Receivers[i].Error(), "");
    EXPECT_EQ(m_Receivers[i].Starts(), 2);
    // The new stream from its very first fragment, all of it; the old one's tail reported lost.
    EXPECT_EQ(m_Receivers[i].Delivered(2), 3000u);
    EXPECT_EQ(m_Receivers[i].Lost(2), 0u);
    EXPECT_GT(m_Receivers[i].Lost(1), 0u);
  }
}

TEST_F(FaultInjection, ALateReceiverStartsCleanlyAndMissesNothingAfter) {
  m_Receivers.Add(m_First);
  Producer producer(m_SenderHost, 7);
  ASSERT_TRUE(producer.Open());
  producer.Start(6000);
  ASSERT_TRUE(m_Receivers[0].WaitFor(7, 2000)) << m_Receivers[0].Error();
  m_Receivers.Add(m_Second);
  ASSERT_EQ(m_Receivers.Opened(), 2);
  ASSERT_TRUE(m_Receivers[0].WaitFor(7, 6000)) << m_Receivers[0].Error();
  // It starts at a sync group the sender still holds (perhaps the first), and from there on
  // it misses nothing.
  const uint32_t first = m_Receivers[1].FirstNumber();
  ASSERT_TRUE(m_Receivers[1].WaitFor(7, 6000 - first)) << m_Receivers[1].Error();
  EXPECT_EQ(m_Receivers[1].Starts(), 1);
  EXPECT_EQ(m_Receivers[1].Lost(7), 0u);
  EXPECT_EQ(m_Receivers[0].Lost(7), 0u);
}

TEST_F(FaultInjection, AReceiverThatStopsReadingLongerThanItsRingGetsExactLossReports) {
  // Rings of one second; the first receiver's thread sleeps three seconds in a callback.
  ASSERT_NO_FATAL_FAILURE(OpenReceivers(1.0f));
  m_Receivers[0].StallOnce(1000, 3000);
  Producer producer(m_SenderHost, 3, 1.0f);
  ASSERT_TRUE(producer.Open());
  producer.Start(10000);
  // Every fragment is either delivered or reported lost, in order (the follower checks); the
  // stream goes on after the stall.
  const DWORD start = GetTickCount();
  for (int i = 0; i < 2; ++i) {
    while (m_Receivers[i].Delivered(3) + m_Receivers[i].Lost(3) < 10000 &&
           GetTickCount() - start < 120000) {
      Sleep(50);
    }
  }
  EXPECT_EQ(m_Receivers[0].Error(), "");
  EXPECT_EQ(m_Receivers[0].Delivered(3) + m_Receivers[0].Lost(3), 10000u);
  EXPECT_GT(m_Receivers[0].Lost(3), 0u);
  EXPECT_GT(m_Receivers[0].Delivered(3), 1000u + 1000u) << "delivery resumed after the stall";
  // The steady receiver's one-second ring may itself overflow on a loaded machine; what must
  // hold is that it accounts for every fragment and keeps its stream.
  EXPECT_EQ(m_Receivers[1].Error(), "");
  EXPECT_EQ(m_Receivers[1].Delivered(3) + m_Receivers[1].Lost(3), 10000u);
  EXPECT_GT(m_Receivers[1].Delivered(3), m_Receivers[1].Lost(3));
}

TEST_F(FaultInjection, TwoSecondsOfTotalLossAreRepairedWithinTheRing) {
  ASSERT_NO_FATAL_FAILURE(OpenReceivers());
  Producer producer(m_SenderHost, 4);
  ASSERT_TRUE(producer.Open());
  producer.Start(8000);
  ASSERT_TRUE(m_Receivers[0].WaitFor(4, 1000)) << m_Receivers[0].Error();
  const int rule = m_First.AddDropRule("input", "udp dport " + DataAndStatusPorts());
  ASSERT_GE(rule, 0) << m_Network.Error();
  Sleep(2000);
  ASSERT_TRUE(m_First.RemoveDropRule("input", rule)) << m_Network.Error();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    EXPECT_TRUE(m_Receivers[i].WaitFor(4, 8000)) << m_Receivers[i].Error();
    EXPECT_EQ(m_Receivers[i].Lost(4), 0u);
    EXPECT_EQ(m_Receivers[i].Starts(), 1);
  }
}

long ResidentKiB() { return static_cast<long>(test::ResidentBytes() / 1024); }

TEST_F(FaultInjection, HostileDatagramsOnEveryPortLeaveAFilteredStreamIntact) {
  Host& hostile = m_Network.AddHost(4);
  ASSERT_TRUE(m_Network.Ok()) << m_Network.Error();
  // The first receiver hears only the sender's host; the second hears everyone.
  m_Receivers.Add(m_First, 5.0f, inet_addr(m_SenderHost.Address().c_str()));
  m_Receivers.Add(m_Second);
  ASSERT_EQ(m_Receivers.Opened(), 2);
  Producer producer(m_SenderHost, 5);
  ASSERT_TRUE(producer.Open());

  // The hostile host joins the group, learns the stream from its status packets and sends at full
  // speed: random bytes, truncated and forged data packets (the stream's id, ids near it, groups
  // far ahead), forged status packets, and requests with forged echoes. (A requester that echoes
  // the status packets it sees is a receiver as far as the protocol goes: what it can still do is
  // measured apart.)
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    hostile.Run([&] {
      CUDPSocket socket;
      CUDPSocket status;
      if (!socket.Create(CIpAddress(hostile.Address().c_str(), 0)) ||
          !status.Create(CIpAddress(hostile.Address().c_str(), StatusPort(kPort)))) {
        return;
      }
      status.JoinMulticastGroup(CIpAddress(kGroup, StatusPort(kPort)),
                                CIpAddress(hostile.Address().c_str(), StatusPort(kPort)));
      u_long nonBlocking = 1;
      ioctlsocket(status.GetHandle(), FIONBIO, &nonBlocking);
      std::mt19937 random(15);
      _STATUS_PACKET last{};
      uint8_t buffer[2048];
      const CIpAddress ports[3] = {CIpAddress(kGroup, kPort), CIpAddress(kGroup, StatusPort(kPort)),
                                   CIpAddress(m_SenderHost.Address().c_str(), RequestPort(kPort))};
      while (!stop) {
        unsigned long received = 0;
        CIpAddress from;
        while (status.Receive(buffer, sizeof buffer, received, from)) {
          // Its own forged status packets come back to it too.
          if (from.GetIpAddress() == inet_addr(m_SenderHost.Address().c_str()))
            ReadStatusPacket(buffer, received, last);
        }
        const uint32_t kind = random() % 6;
        size_t length = random() % (kPayload + 40);
        for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(random());
        const CIpAddress* to = &ports[random() % 3];
        if (kind == 1 && length >= kPacketHeaderSize) {  // a data packet of the stream, far ahead
          WriteLE32(buffer, last.streamId);
          WriteLE16(buffer + 6, static_cast<uint16_t>(last.nextGroupId + random() % 40000));
          to = &ports[0];
        } else if (kind == 2 && length >= kPacketHeaderSize) {  // another stream, near the group
          WriteLE32(buffer, last.streamId ^ (1u + random() % 3));
          WriteLE16(buffer + 6, last.nextGroupId);
          WriteLE16(buffer + 8, last.nextGroupId);
          buffer[10] = static_cast<uint8_t>(random() % 20);
          to = &ports[0];
        } else if (kind == 3) {  // a status packet of the stream, or of another
          _STATUS_PACKET forged = last;
          forged.nextGroupId = static_cast<uint16_t>(last.nextGroupId + random() % 40000);
          if (random() & 1) forged.streamId ^= 0x55;
          length = WriteStatusPacket(buffer, forged);
          to = &ports[1];
        } else if (kind == 4) {  // a request with a forged echo, naming many groups
          CRepairRequestWriter writer(buffer, last.streamId, last.sendTime + 1 + random() % 1000,
                                      static_cast<uint16_t>(last.roundId + random() % 3));
          for (int i = 0; i < 200; ++i) writer.AddEntry(static_cast<uint16_t>(last.nextGroupId - 1 - i), kGroupSize);
          length = writer.Finish();
          to = &ports[2];
        }
        unsigned long done = 0;
        socket.Send(buffer, static_cast<unsigned long>(length), done, *to);
        ++sent;
      }
    });
  });

  producer.Start(8000);
  ASSERT_TRUE(m_Receivers[0].WaitFor(5, 1000)) << m_Receivers[0].Error();
  const long before = ResidentKiB();
  EXPECT_TRUE(m_Receivers[0].WaitFor(5, 8000, 240000)) << m_Receivers[0].Error();
  const long after = ResidentKiB();
  stop = true;
  flood.join();
  EXPECT_GT(sent.load(), 10000);
  EXPECT_EQ(m_Receivers[0].Error(), "");
  EXPECT_EQ(m_Receivers[0].Lost(5), 0u);
  EXPECT_EQ(m_Receivers[0].Starts(), 1);
  // The unfiltered receiver may be disturbed (that is what the filter is for), but it keeps
  // running and its memory, like everything here, stays bounded. The rings are touched as the
  // stream first runs through them, which the thread sanitizer's shadow multiplies several times.
  if (!test::kThreadSanitizer) {
    EXPECT_LT(after - before, 64 * 1024) << "resident memory grew under the flood";
  }
  printf("hostile datagrams sent: %ld; unfiltered receiver: %llu delivered, %llu lost, %d starts\n",
         sent.load(), static_cast<unsigned long long>(m_Receivers[1].Delivered(5)),
         static_cast<unsigned long long>(m_Receivers[1].Lost(5)), m_Receivers[1].Starts());
}

}  // namespace
}  // namespace kestrum::rxtest

#endif
