// A stranger on another host of the group sends a new stream's data packets while a plain
// stream is idle: an idle sender is heard only through its status packets, up to 2 s apart, and
// that must be enough to keep its receivers. Three hosts on a private bridge in namespaces.
#include "tests/engine/switched_hosts.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(MultiHost, IdleTakeoverNeedsNetworkNamespaces) { KESTRUM_REQUIRE_NETNS(); }

#else

#include <atomic>
#include <string>
#include <vector>


namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPort = 8100;
constexpr char kGroup[] = "239.192.17.9";

TEST(MultiHost, AStrangerCannotTakeAnIdleStreamWhileItsSenderIsAlive) {
  KESTRUM_REQUIRE_NETNS();
  SwitchedHosts hosts(3);
  ASSERT_TRUE(hosts.Ok()) << hosts.Error();
  Host& senderHost = hosts[0];
  Host& receiverHost = hosts[1];
  Host& stranger = hosts[2];

  Recorder recorder;
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&recorder, 0);
  IReliableMulticastSender* sender = RMCreateSender();
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);
  int opened = 0;
  receiverHost.Run([&] {
    opened += receiver->Open(receiverHost.Address().c_str(), kGroup, kPort, 2000, 2, 1000, 8);
  });
  // Idle groups are flushed, so the stream goes quiet but for its status packets.
  senderHost.Run([&] {
    opened += sender->Open(senderHost.Address().c_str(), kGroup, kPort, 2000, 2, 1, 0, 1.2f, 1000, 8);
  });
  ASSERT_EQ(opened, 2);
  const auto send = [&](uint32_t from, uint32_t count) {
    for (uint32_t n = from; n < from + count; ++n) {
      const Bytes b = Pattern(100, n);
      ASSERT_EQ(sender->SendFragment(b.data(), 100, INFINITE, 1, 1, 0), 1);
    }
  };
  send(0, 20);
  ASSERT_TRUE(recorder.WaitForCount(Event::kData, 20));

  // Two plausible data packets of a new stream every 500 ms for three of the longest rounds.
  ASSERT_TRUE(SendStrangerStream(stranger, kGroup, kPort, 12));

  // The honest sender resumes and is delivered; the stranger's stream never started.
  send(20, 20);
  const bool resumed = recorder.WaitForCount(Event::kData, 40);
  senderHost.Run([&] { sender->Release(); });
  receiverHost.Run([&] { receiver->Release(); });
  ASSERT_TRUE(resumed) << recorder.Count(Event::kData) << " of 40 delivered";
  size_t starts = 0;
  uint32_t n = 0;
  for (const Event& e : recorder.Events()) {
    if (e.kind == Event::kStart) ++starts;
    if (e.kind != Event::kData) continue;
    EXPECT_EQ(e.bytes, Pattern(100, n)) << "fragment " << n;
    ++n;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(recorder.Count(Event::kLost), 0u);
}

}  // namespace
}  // namespace kestrum::rxtest

#endif
