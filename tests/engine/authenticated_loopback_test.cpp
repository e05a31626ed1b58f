// Authenticated streams between a real sender and receiver on 127.0.0.1: keyed at both ends
// the stream is delivered whole and its datagrams carry the trailer; with the key at one end
// only, or different keys, nothing is delivered, and the drops are counted and traced by cause.
#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/statistics.h"
#include "engine/stream_auth.h"
#include "gtest/gtest.h"
#include "tests/engine/loopback_pair.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPayload = 1000;

Bytes KeyOf(uint8_t seed) {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

struct Keys {
  const char* name;
  int senderKey;    // 0: none, else the seed of the key
  int receiverKey;
  bool delivered;
  float rateKbps = 20000;
  // Unpaced, the send thread fills whole batches, whose tags its helper makes.
  uint32_t fragments = 300;
  float senderBufferSeconds = 1;
};

void PrintTo(const Keys& keys, std::ostream* out) { *out << keys.name; }

class AuthenticatedStream : public ::testing::TestWithParam<Keys> {};

TEST_P(AuthenticatedStream, DeliversOnlyWhenBothEndsHoldTheSameKey) {
  const Keys& c = GetParam();
  DebugCapture trace;
  Recorder recorder;
  LoopbackPair pair(&recorder);
  ASSERT_TRUE(pair.Made());
  const Bytes senderKey = KeyOf(static_cast<uint8_t>(c.senderKey));
  const Bytes receiverKey = KeyOf(static_cast<uint8_t>(c.receiverKey));
  if (c.senderKey) {
    ASSERT_EQ(RMSetSenderKey(pair.sender, senderKey.data(), 32), 1);
  }
  if (c.receiverKey) {
    ASSERT_EQ(RMSetReceiverKey(pair.receiver, receiverKey.data(), 32), 1);
  }
  const uint32_t kFragments = c.fragments;
  ASSERT_EQ(pair.receiver->Open("127.0.0.1", "127.0.0.1", pair.port, c.rateKbps, 1, kPayload, 16), 1);
  ASSERT_EQ(pair.sender->Open("127.0.0.1", "127.0.0.1", pair.port, c.rateKbps, c.senderBufferSeconds, 1, 0,
                              1.2f, kPayload, 16),
            1);
  for (uint32_t n = 0; n < kFragments; ++n) {
    const Bytes b = Pattern(100 + n % 900, n);
    ASSERT_EQ(pair.sender->SendFragment(b.data(), static_cast<unsigned short>(b.size()), INFINITE, 1, 1, 0), 1);
  }
  bool complete = false;
  if (c.delivered) {
    complete = recorder.WaitForCount(Event::kData, kFragments);
  } else {
    // Nothing may come. A keyed receiver has seen the stream once it dropped as many datagrams
    // as were sent; a keyless one once it took the stream for a mismatched one, after which
    // none of it is delivered.
    const DWORD start = GetTickCount();
    DWORD changed = start;
    unsigned long last = 0;
    RMReceiverStatistics s{};
    while (GetTickCount() - start < kEventWaitMs) {
      RMGetReceiverStatistics(pair.receiver, &s);
      const unsigned long sent = pair.sender->GetSentPacketCount();
      if (sent != last) changed = GetTickCount();
      last = sent;
      const bool settled = sent > 0 && GetTickCount() - changed > 300;
      if (c.receiverKey ? settled && s.dropped.badTag + s.dropped.noTrailer >= sent
                        : s.mismatchedPackets > 0)
        break;
      Sleep(20);
    }
  }
  const double sentBytes = pair.sender->GetSentBytes();
  const unsigned long sentPackets = pair.sender->GetSentPacketCount();
  RMReceiverStatistics statistics{};
  ASSERT_TRUE(pair.CloseAndRelease(&statistics));

  const std::vector<Event> events = recorder.Events();
  if (c.delivered) {
    ASSERT_TRUE(complete) << recorder.Count(Event::kData) << " of " << kFragments;
    uint32_t n = 0;
    for (const Event& e : events) {
      if (e.kind != Event::kData) continue;
      EXPECT_EQ(e.bytes, Pattern(100 + n % 900, n)) << "fragment " << n;
      ++n;
    }
    EXPECT_EQ(statistics.dropped.badTag, 0u);
  } else {
    EXPECT_EQ(recorder.Count(Event::kData), 0u) << "a stream without the same key was delivered";
  }
  if (c.receiverKey && !c.delivered) {
    EXPECT_GT(statistics.dropped.badTag, 0u);
    EXPECT_EQ(CountOf(trace.Text(), TrailerDropText(TrailerVerdict::kBadTag)), 1u);
  }
  // A keyed stream's datagrams carry the trailer on top of their 11-byte headers and blocks.
  if (c.senderKey) {
    EXPECT_GE(sentBytes, static_cast<double>(sentPackets) * (11 + 4 + kTrailerSize));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AuthenticatedStream,
    ::testing::Values(Keys{"BothTheSameKey", 1, 1, true},
                      Keys{"BothTheSameKeyAtFullSpeed", 1, 1, true, 1000000, 20000},
                      // A ring of three groups: its slots are written again while the datagrams
                      // they sent wait for their tags in the batches, which go first. The
                      // receiver's buffer holds the whole stream, so nothing needs a repair.
                      Keys{"BothTheSameKeyThroughARingSmallerThanTheBatches", 1, 1, true, 1000000, 300,
                           0.0003f},
                      Keys{"OnlyTheSenderKeyed", 1, 0, false},
                      Keys{"OnlyTheReceiverKeyed", 0, 1, false}, Keys{"DifferentKeys", 1, 2, false}),
    [](const ::testing::TestParamInfo<Keys>& info) { return std::string(info.param.name); });

TEST(AuthenticatedStreamKeys, OnlyKeysOf16To64BytesOnTheLibrarysOwnObjects) {
  IReliableMulticastSender* sender = RMCreateSender();
  IReliableMulticastReceiver* receiver = RMCreateReceiver(nullptr, 0);
  const Bytes key(65, 7);
  EXPECT_EQ(RMSetSenderKey(sender, key.data(), 15), 0);
  EXPECT_EQ(RMSetSenderKey(sender, key.data(), 65), 0);
  EXPECT_EQ(RMSetReceiverKey(receiver, key.data(), 15), 0);
  EXPECT_EQ(RMSetSenderKey(sender, key.data(), 16), 1);
  EXPECT_EQ(RMSetReceiverKey(receiver, key.data(), 64), 1);
  EXPECT_EQ(RMSetSenderKey(sender, nullptr, 0), 1);
  EXPECT_EQ(RMSetReceiverKey(receiver, nullptr, 0), 1);
  EXPECT_EQ(RMSetSenderKey(nullptr, key.data(), 16), 0);
  EXPECT_EQ(RMSetReceiverKey(nullptr, key.data(), 16), 0);
  sender->Release();
  receiver->Release();
}

}  // namespace
}  // namespace kestrum::rxtest
