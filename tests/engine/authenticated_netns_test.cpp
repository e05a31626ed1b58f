// Authenticated streams across hosts on a private bridge in namespaces: at 5 % loss the stream
// is delivered whole; a third host that forges data, parity, status packets and requests from
// the sender's own address and port (raw sockets) and replays a capture of the real stream gets
// nothing delivered, moves no window, draws no repair and sets no round length; a stranger
// without the key cannot take the stream over while it is idle.
#include "tests/engine/switched_hosts.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(MultiHost, AuthenticatedStreamsNeedNetworkNamespaces) { KESTRUM_REQUIRE_NETNS(); }

#else

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/statistics.h"
#include "engine/stream_auth.h"
#include "engine/wire_format.h"
#include "tests/engine/raw_datagrams.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPort = 8200;
constexpr char kGroup[] = "239.192.17.11";
constexpr unsigned short kPayload = 1000;
constexpr unsigned short kK = 16;

Bytes Key() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
  return k;
}

Bytes Fragment(uint32_t n) {
  Bytes b = Pattern(200 + n % 700, n);
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

// Checks the stream as it arrives: fragment n must be the n-th delivered; nothing is lost.
class Checker : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override { ++starts; }
  void OnData(const void* data, unsigned short length, unsigned long, int, int) override {
    const Bytes want = Fragment(m_dwNext);
    if (error.empty() && (length != want.size() || memcmp(data, want.data(), length) != 0))
      error = "fragment " + std::to_string(m_dwNext) + " differs";
    ++m_dwNext;
    delivered.Add();
  }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override { ++lost; }
  Progress delivered;
  std::string error;  // read after the receiver closed
  int starts = 0, lost = 0;

 private:
  uint32_t m_dwNext = 0;
};

struct Pair {
  IReliableMulticastSender* sender = nullptr;
  IReliableMulticastReceiver* receiver = nullptr;
};

bool OpenKeyed(Host& senderHost, Host& receiverHost, Checker& checker, Pair& pair, float rate) {
  pair.receiver = RMCreateReceiver(&checker, 0);
  pair.sender = RMCreateSender();
  const Bytes key = Key();
  if (pair.receiver == nullptr || pair.sender == nullptr ||
      !RMSetReceiverKey(pair.receiver, key.data(), 32) || !RMSetSenderKey(pair.sender, key.data(), 32))
    return false;
  int opened = 0;
  receiverHost.Run([&] {
    opened += pair.receiver->Open(receiverHost.Address().c_str(), kGroup, kPort, rate, 2, kPayload, kK);
  });
  senderHost.Run([&] {
    opened += pair.sender->Open(senderHost.Address().c_str(), kGroup, kPort, rate, 2, 1, 0, 1.2f, kPayload, kK);
  });
  return opened == 2;
}

bool Send(IReliableMulticastSender* sender, uint32_t from, uint32_t count) {
  for (uint32_t n = from; n < from + count; ++n) {
    const Bytes b = Fragment(n);
    if (!sender->SendFragment(b.data(), static_cast<unsigned short>(b.size()), INFINITE, 1, 1, 0)) return false;
  }
  return true;
}

TEST(MultiHost, AnAuthenticatedStreamAtFivePercentLossDeliversEveryByte) {
  KESTRUM_REQUIRE_DROP_RULES();
  SwitchedHosts hosts(2);
  ASSERT_TRUE(hosts.Ok()) << hosts.Error();
  Host& senderHost = hosts[0];
  Host& receiverHost = hosts[1];
  const std::string random = " numgen random mod 100 < 5";
  ASSERT_GE(receiverHost.AddDropRule("input", "udp dport { " + std::to_string(kPort) + ", " +
                                                  std::to_string(StatusPort(kPort)) + " }" + random),
            0)
      << hosts.Error();
  ASSERT_GE(receiverHost.AddDropRule("output", "udp dport " + std::to_string(RequestPort(kPort)) + random), 0)
      << hosts.Error();

  Checker checker;
  Pair pair;
  ASSERT_TRUE(OpenKeyed(senderHost, receiverHost, checker, pair, 20000));
  constexpr uint32_t kFragments = 6000;
  const bool queued = Send(pair.sender, 0, kFragments);
  const bool complete = queued && checker.delivered.WaitAtLeast(kFragments, 180000);
  RMReceiverStatistics statistics{};
  RMGetReceiverStatistics(pair.receiver, &statistics);
  senderHost.Run([&] { pair.sender->Release(); });
  receiverHost.Run([&] { pair.receiver->Release(); });
  EXPECT_TRUE(complete) << checker.delivered.Get() << " of " << kFragments;
  EXPECT_EQ(checker.error, "");
  EXPECT_EQ(checker.starts, 1);
  EXPECT_EQ(checker.lost, 0);
  EXPECT_EQ(statistics.dropped.badTag + statistics.dropped.noTrailer + statistics.dropped.replayed, 0u);
}

TEST(MultiHost, AStrangerWithoutTheKeyCannotTakeAnIdleAuthenticatedStream) {
  KESTRUM_REQUIRE_NETNS();
  SwitchedHosts hosts(3);
  ASSERT_TRUE(hosts.Ok()) << hosts.Error();
  Host& senderHost = hosts[0];
  Host& receiverHost = hosts[1];
  Host& stranger = hosts[2];

  Checker checker;
  Pair pair;
  ASSERT_TRUE(OpenKeyed(senderHost, receiverHost, checker, pair, 2000));
  constexpr uint32_t kFirst = 20;
  ASSERT_TRUE(Send(pair.sender, 0, kFirst));
  ASSERT_TRUE(checker.delivered.WaitAtLeast(kFirst));
  const auto dropped = [&] {
    RMReceiverStatistics s{};
    RMGetReceiverStatistics(pair.receiver, &s);
    return s.dropped.badTag + s.dropped.noTrailer;
  };
  const unsigned long droppedBefore = dropped();

  // After a second of the keyed sender's silence, two data packets of a new stream every 500 ms
  // for three of the longest rounds, bare and with a trailer of the right size but no key.
  Sleep(1000);
  constexpr int kRounds = 12;
  ASSERT_TRUE(SendStrangerStream(stranger, kGroup, kPort, kRounds, [](uint8_t index, Bytes& packet) {
    if (index == 1) packet.resize(packet.size() + kTrailerSize, 0x5A);
  }));
  const DWORD start = GetTickCount();
  while (dropped() - droppedBefore < 2u * kRounds && GetTickCount() - start < kEventWaitMs) Sleep(20);
  EXPECT_EQ(dropped() - droppedBefore, 2u * kRounds);
  EXPECT_EQ(checker.delivered.Get(), kFirst);

  // The honest sender resumes and is delivered whole.
  ASSERT_TRUE(Send(pair.sender, kFirst, kFirst));
  const bool resumed = checker.delivered.WaitAtLeast(2 * kFirst);
  senderHost.Run([&] { pair.sender->Release(); });
  receiverHost.Run([&] { pair.receiver->Release(); });
  EXPECT_TRUE(resumed) << checker.delivered.Get() << " of " << 2 * kFirst;
  EXPECT_EQ(checker.error, "");
  EXPECT_EQ(checker.starts, 1);
  EXPECT_EQ(checker.lost, 0);
}

TEST(MultiHost, AForgerWithTheSendersAddressAndACaptureGetsNothingThrough) {
  KESTRUM_REQUIRE_NETNS();
  SwitchedHosts hosts(3);
  ASSERT_TRUE(hosts.Ok()) << hosts.Error();
  Host& senderHost = hosts[0];
  Host& receiverHost = hosts[1];
  Host& forgerHost = hosts[2];

  std::unique_ptr<GroupCapture> capture;
  std::unique_ptr<RawSender> raw;
  bool forgerReady = false;
  forgerHost.Run([&] {
    capture = std::make_unique<GroupCapture>();
    raw = std::make_unique<RawSender>();
    forgerReady = capture->Open(kGroup, kPort, forgerHost.Address()) && raw->Open(forgerHost.Address());
  });
  ASSERT_TRUE(forgerReady) << "raw sockets or the group capture could not be made";

  Checker checker;
  Pair pair;
  ASSERT_TRUE(OpenKeyed(senderHost, receiverHost, checker, pair, 8000));
  constexpr uint32_t kFirst = 200;
  ASSERT_TRUE(Send(pair.sender, 0, kFirst));
  ASSERT_TRUE(checker.delivered.WaitAtLeast(kFirst));
  // A status packet or two of the idle stream, to capture and to copy.
  const DWORD waitStart = GetTickCount();
  auto statusCount = [&] {
    RMSenderStatistics s{};
    RMGetSenderStatistics(pair.sender, &s);
    return s.repairRounds;
  };
  while (statusCount() < 2 && GetTickCount() - waitStart < 20000) Sleep(50);
  Sleep(200);
  capture->Stop();
  const std::vector<GroupCapture::Datagram> captured = capture->datagrams;
  ASSERT_FALSE(captured.empty());
  const std::string source = captured.front().fromAddress;
  const uint16_t sourcePort = captured.front().fromPort;
  ASSERT_EQ(source, senderHost.Address());
  // The newest status packet captured gives the stream id, round and send time to echo.
  _STATUS_PACKET status{};
  for (const GroupCapture::Datagram& d : captured) {
    if (d.port == StatusPort(kPort)) ReadStatusPacket(d.bytes.data(), d.bytes.size(), status);
  }
  ASSERT_NE(status.streamId, 0u) << "no status packet was captured";

  RMReceiverStatistics before{};
  RMSenderStatistics senderBefore{};
  RMGetReceiverStatistics(pair.receiver, &before);
  RMGetSenderStatistics(pair.sender, &senderBefore);
  const int windowBefore = pair.receiver->GetPendingGroupCount();

  // Replays, with the sender's own address and port, to the ports they went to.
  size_t forged = 0;
  for (const GroupCapture::Datagram& d : captured) {
    ASSERT_TRUE(raw->Send(source, sourcePort, kGroup, d.port, d.bytes));
    ++forged;
  }
  // Forgeries: data within and far beyond the window, parity, status packets naming far groups,
  // and requests for the latest groups, all with trailers of the right size but no key.
  const uint16_t next = status.nextGroupId;
  for (int i = 0; i < 40; ++i) {
    const uint16_t group = static_cast<uint16_t>(i % 2 == 0 ? next : next + 32767);
    Bytes packet = MakePacket(status.streamId, static_cast<uint16_t>(1000 + i), group, group,
                              static_cast<uint8_t>(i % 3 == 0 ? kK + i % 4 : i % kK),
                              MakeBlock({{Pattern(300, 70000 + i), 1, 1}}));
    packet.resize(packet.size() + kTrailerSize, static_cast<uint8_t>(i));
    ASSERT_TRUE(raw->Send(source, sourcePort, kGroup, kPort, packet));
    Bytes statusPacket = MakeStatus(status.streamId, status.sendTime, status.roundId,
                                    static_cast<uint16_t>(next + 40 + i));
    statusPacket.resize(statusPacket.size() + kTrailerSize, static_cast<uint8_t>(i));
    ASSERT_TRUE(raw->Send(source, sourcePort, kGroup, StatusPort(kPort), statusPacket));
    Bytes request(kRequestHeaderSize + 3 * 8 + kTrailerSize, 0);
    CRepairRequestWriter writer(request.data(), status.streamId, status.sendTime, status.roundId);
    for (int g = 0; g < 8; ++g) writer.AddEntry(static_cast<uint16_t>(next - 8 + g), kK);
    writer.Finish();
    ASSERT_TRUE(raw->Send(receiverHost.Address(), 40000, senderHost.Address(), RequestPort(kPort), request));
    forged += 3;
  }

  // The receiver has dropped every one of them: the replays as replays, the rest by their tags.
  const DWORD start = GetTickCount();
  RMReceiverStatistics after{};
  RMSenderStatistics senderAfter{};
  while (GetTickCount() - start < kEventWaitMs) {
    RMGetReceiverStatistics(pair.receiver, &after);
    RMGetSenderStatistics(pair.sender, &senderAfter);
    if (after.dropped.replayed - before.dropped.replayed >= captured.size() &&
        after.dropped.badTag - before.dropped.badTag >= 80 &&
        senderAfter.droppedRequests.badTag - senderBefore.droppedRequests.badTag >= 40)
      break;
    Sleep(20);
  }
  EXPECT_EQ(after.dropped.replayed - before.dropped.replayed, captured.size());
  EXPECT_EQ(after.dropped.badTag - before.dropped.badTag, 80u);
  EXPECT_EQ(senderAfter.droppedRequests.badTag - senderBefore.droppedRequests.badTag, 40u);
  EXPECT_EQ(senderAfter.repairPackets, senderBefore.repairPackets) << "a forged request drew repairs";
  EXPECT_EQ(pair.receiver->GetPendingGroupCount(), windowBefore) << "a forgery moved the window";
  EXPECT_EQ(checker.delivered.Get(), kFirst);
  EXPECT_EQ(checker.lost, 0);

  // Nor did the forged requests, which echo a real round and its send time, give the sender a
  // round trip: with no request of its own receiver yet, its rounds stay the longest (2 s).
  // Timed from one round's start to the second after it, which a loaded machine only lengthens.
  const auto waitForRound = [&](unsigned long after) {
    const DWORD begin = GetTickCount();
    while (statusCount() <= after && GetTickCount() - begin < kEventWaitMs) Sleep(10);
    return statusCount();
  };
  const unsigned long round = waitForRound(statusCount());
  const DWORD roundStart = GetTickCount();
  EXPECT_GE(waitForRound(waitForRound(round)), round + 2);
  const DWORD twoRounds = GetTickCount() - roundStart;
  EXPECT_GE(twoRounds, 3000u) << "a forged request set the round length";

  // The real stream goes on as if nothing had come.
  ASSERT_TRUE(Send(pair.sender, kFirst, kFirst));
  const bool resumed = checker.delivered.WaitAtLeast(2 * kFirst);
  senderHost.Run([&] { pair.sender->Release(); });
  receiverHost.Run([&] { pair.receiver->Release(); });
  EXPECT_TRUE(resumed) << checker.delivered.Get();
  EXPECT_EQ(checker.error, "");
  EXPECT_EQ(checker.starts, 1);
  EXPECT_EQ(checker.lost, 0);
  std::printf("forged or replayed %zu datagrams, %zu of them captured\n", forged, captured.size());
}

}  // namespace
}  // namespace kestrum::rxtest

#endif
