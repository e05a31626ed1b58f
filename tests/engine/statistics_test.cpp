// The monitoring counters beside the factories: repair traffic of a sender, ring occupancy and
// groups given up by a receiver.
#include "engine/statistics.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {
namespace {

::testing::Environment* const g_sockets =
    ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

constexpr unsigned short kMaxPayload = 1000;

// Releases a library object when the test ends, also after a failed assertion.
template <typename T>
class ReleaseAtEnd {
 public:
  explicit ReleaseAtEnd(T* object) : m_object(object) {}
  ~ReleaseAtEnd() { m_object->Release(); }
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

 private:
  T* m_object;
};

// An application's own implementations of the interfaces: not ours to read.
class ForeignSender : public IReliableMulticastSender {
 public:
  void Release() override {}
  int Open(const char*, const char*, unsigned short, float, float, int, int, float,
           unsigned short, unsigned short) override { return 0; }
  void Close() override {}
  int SendFragment(const void*, unsigned short, unsigned long, int, int, int) override { return 0; }
  int SendFrame(const void*, unsigned long, unsigned long, int) override { return 0; }
  unsigned long GetSentPacketCount() override { return 0; }
  double GetSentBytes() override { return 0; }
};

class ForeignReceiver : public IReliableMulticastReceiver {
 public:
  void Release() override {}
  int Open(const char*, const char*, unsigned short, float, float, unsigned short,
           unsigned short) override { return 0; }
  void Close() override {}
  int GetPendingGroupCount() override { return 0; }
  int GetGroupCapacity() override { return 0; }
  void SetSourceFilter(unsigned long, unsigned short) override {}
};

TEST(EngineStatistics, OnlyTheLibrarysOwnObjectsAreRead) {
  ForeignSender foreignSender;
  ForeignReceiver foreignReceiver;
  RMSenderStatistics sent{7, 7, 7, {7, 7, 7}};
  RMReceiverStatistics received{7, 7, 7, 7, 7, 7, {7, 7, 7}};
  EXPECT_EQ(RMGetSenderStatistics(nullptr, &sent), 0);
  EXPECT_EQ(RMGetSenderStatistics(&foreignSender, &sent), 0);
  EXPECT_EQ(RMGetReceiverStatistics(nullptr, &received), 0);
  EXPECT_EQ(RMGetReceiverStatistics(&foreignReceiver, &received), 0);
  EXPECT_EQ(sent.repairRounds, 7u);
  EXPECT_EQ(received.lostGroups, 7u);

  IReliableMulticastSender* sender = RMCreateSender();
  IReliableMulticastReceiver* receiver = RMCreateReceiver(nullptr, 0);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(RMGetSenderStatistics(sender, nullptr), 0);
  EXPECT_EQ(RMGetSenderStatistics(sender, &sent), 1);
  EXPECT_EQ(RMGetReceiverStatistics(receiver, &received), 1);
  EXPECT_EQ(sent.repairPackets, 0u);
  EXPECT_EQ(received.groupCapacity, 0);
  sender->Release();
  receiver->Release();
}

// A played receiver asks for two packets of group 0 in the round a status packet opened; the
// sender counts the round and exactly the two packets it sends in answer.
TEST(EngineStatistics, SenderCountsRoundsAndTheRepairPacketsItSends) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  Endpoint data, status, requester;
  ASSERT_TRUE(data.Open("127.0.0.1", port));
  ASSERT_TRUE(status.Open("127.0.0.1", static_cast<unsigned short>(port + 1)));
  ASSERT_TRUE(requester.Open("127.0.0.1", 0));
  IReliableMulticastSender* sender = RMCreateSender();
  ASSERT_NE(sender, nullptr);
  const ReleaseAtEnd releaseAtEnd(sender);
  // Redundancy 1.0: no parity burst, and m missing packets are answered with m.
  ASSERT_EQ(sender->Open("127.0.0.1", "127.0.0.1", port, 4000, 1.0f, 1, 0, 1.0f, kMaxPayload, 4), 1);
  // Four full blocks: group 0 complete.
  const Bytes payload = Pattern(kMaxPayload, 1);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(sender->SendFragment(payload.data(), static_cast<unsigned short>(payload.size()), kEventWaitMs, 1, 1, 0), 1);

  Bytes datagram;
  _STATUS_PACKET round{};
  ASSERT_TRUE(status.Receive(datagram, kEventWaitMs));
  ASSERT_TRUE(ReadStatusPacket(datagram.data(), datagram.size(), round));
  RMSenderStatistics before{};
  ASSERT_EQ(RMGetSenderStatistics(sender, &before), 1);
  EXPECT_GE(before.repairRounds, 1u);
  EXPECT_EQ(before.repairPackets, 0u);

  Bytes request(kMaxRequestSize);
  CRepairRequestWriter writer(request.data(), round.streamId, round.sendTime, round.roundId);
  ASSERT_TRUE(writer.AddEntry(0, 2));
  request.resize(writer.Finish());
  ASSERT_TRUE(requester.SendTo(request, CIpAddress("127.0.0.1", static_cast<unsigned short>(port + 2))));

  // The data port sees the four data packets, then the two repairs. A repair is counted just
  // after it leaves, so the count is read once Close has stopped the send thread.
  int datagrams = 0;
  while (datagrams < 6 && data.Receive(datagram, kEventWaitMs)) ++datagrams;
  EXPECT_EQ(datagrams, 6);

  // Counters outlive Close, for a last look, and start afresh at the next Open.
  sender->Close();
  RMSenderStatistics after{};
  ASSERT_EQ(RMGetSenderStatistics(sender, &after), 1);
  EXPECT_EQ(after.repairPackets, 2u);
  EXPECT_GE(after.repairRounds, before.repairRounds);
  ASSERT_EQ(sender->Open("127.0.0.1", "127.0.0.1", port, 4000, 1.0f, 1, 0, 1.0f, kMaxPayload, 4), 1);
  ASSERT_EQ(RMGetSenderStatistics(sender, &after), 1);
  EXPECT_EQ(after.repairPackets, 0u);
}

// Sixteen fragments queued at once at a slow rate wait in the queue; the count falls to 0 as the
// paced send thread takes them, and every one of them reaches the data port.
TEST(EngineStatistics, SenderCountsTheFragmentsStillQueued) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  Endpoint data;
  ASSERT_TRUE(data.Open("127.0.0.1", port));
  IReliableMulticastSender* sender = RMCreateSender();
  ASSERT_NE(sender, nullptr);
  const ReleaseAtEnd releaseAtEnd(sender);
  RMSenderStatistics statistics{};
  ASSERT_EQ(RMGetSenderStatistics(sender, &statistics), 1);
  EXPECT_EQ(statistics.queuedFragments, 0u);
  // 200 Kbps: a 1000-byte datagram every 40 ms, so the sixteen take over half a second.
  ASSERT_EQ(sender->Open("127.0.0.1", "127.0.0.1", port, 200, 1.0f, 0, 0, 1.0f, kMaxPayload, 32), 1);
  const Bytes payload = Pattern(kMaxPayload, 3);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(sender->SendFragment(payload.data(), static_cast<unsigned short>(payload.size()), kEventWaitMs, 1, 1, 0), 1);
  ASSERT_EQ(RMGetSenderStatistics(sender, &statistics), 1);
  EXPECT_GE(statistics.queuedFragments, 1u);
  EXPECT_LE(statistics.queuedFragments, 16u);
  const DWORD start = GetTickCount();
  while (statistics.queuedFragments != 0 && GetTickCount() - start < kEventWaitMs) {
    Sleep(5);
    ASSERT_EQ(RMGetSenderStatistics(sender, &statistics), 1);
  }
  EXPECT_EQ(statistics.queuedFragments, 0u);
  // Closed at once: what was packed still leaves, nothing is dropped.
  sender->Close();
  Bytes datagram;
  int datagrams = 0;
  while (datagrams < 16 && data.Receive(datagram, kEventWaitMs)) ++datagrams;
  EXPECT_EQ(datagrams, 16);
}

// Groups 0..29 of four packets each through a ring of eight groups, with packet 5 (group 1),
// packet 8 (group 2) and packets 24..71 (groups 6 to 17) never sent: fourteen groups given up,
// fifty data packets reported lost, and the window never longer than the ring.
TEST(EngineStatistics, ReceiverCountsLostGroupsAndThePeakWindow) {
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  Recorder recorder;
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&recorder, 0);
  ASSERT_NE(receiver, nullptr);
  const ReleaseAtEnd releaseAtEnd(receiver);
  constexpr int kGroups = 8;
  const float rate = static_cast<float>(kGroups) * 4 * kMaxPayload / 128.0f;
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, rate, 1.0f, kMaxPayload, 4), 1);
  PlayedSender sender;
  ASSERT_TRUE(sender.Open(port));

  constexpr int kPackets = 120;
  const auto omitted = [](int n) { return n == 5 || n == 8 || (n >= 24 && n < 72); };
  for (int n = 0; n < kPackets; ++n) {
    if (omitted(n)) continue;
    ASSERT_TRUE(sender.SendData(0x51, static_cast<uint16_t>(n), static_cast<uint16_t>(n / 4),
                                static_cast<uint16_t>(n / 4), static_cast<uint8_t>(n % 4),
                                MakeBlock({{Pattern(20, static_cast<uint32_t>(n)), 1, 1}})));
  }
  ASSERT_TRUE(recorder.WaitForCount(Event::kLost, 50));
  ASSERT_TRUE(recorder.WaitForCount(Event::kData, kPackets - 50));

  RMReceiverStatistics statistics{};
  ASSERT_EQ(RMGetReceiverStatistics(receiver, &statistics), 1);
  EXPECT_EQ(statistics.lostGroups, 14u);
  EXPECT_EQ(statistics.lostPackets, 50u);
  EXPECT_EQ(statistics.groupCapacity, kGroups);
  EXPECT_GE(statistics.peakPendingGroups, statistics.pendingGroups);
  EXPECT_GE(statistics.peakPendingGroups, 1);
  EXPECT_LE(statistics.peakPendingGroups, kGroups);
  // Reading the peak starts the next one from the window as it is now.
  RMReceiverStatistics again{};
  ASSERT_EQ(RMGetReceiverStatistics(receiver, &again), 1);
  EXPECT_EQ(again.peakPendingGroups, again.pendingGroups);
}

}  // namespace
}  // namespace kestrum::rxtest
