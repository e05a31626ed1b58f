// A receiver opened with another group size or fragment size than its sender's, as a new user
// might: no parity byte and no rebuilt garbage reaches OnData, and every data packet is
// delivered or its loss reported before anything after it is delivered.
#include <ostream>
#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/statistics.h"
#include "gtest/gtest.h"
#include "tests/engine/loopback_pair.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {
namespace {

constexpr uint32_t kSent = 200;

Bytes Numbered(uint32_t n, size_t length) {
  Bytes b = Pattern(length, n);
  for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

uint32_t NumberOf(const Bytes& b) {
  return b.size() < 4 ? 0xFFFFFFFFu
                      : static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                              (static_cast<uint32_t>(b[3]) << 24));
}

struct Sizes {
  const char* name;
  unsigned short senderK, receiverK;
  unsigned short senderPayload, receiverPayload;
  unsigned short fragment;  // length of every fragment sent
  bool agree;               // the receiver can take the sender's stream as it is
};

void PrintTo(const Sizes& sizes, std::ostream* out) { *out << sizes.name; }

class SizeMismatch : public ::testing::TestWithParam<Sizes> {};

TEST_P(SizeMismatch, NoWrongByteIsDeliveredAndEveryGapIsReported) {
  const Sizes& c = GetParam();
  DebugCapture trace;
  Recorder recorder;
  LoopbackPair pair(&recorder);
  ASSERT_TRUE(pair.Made());
  // Small rings, so that groups the receiver cannot complete are given up soon.
  constexpr float kRate = 4000.0f, kSeconds = 0.25f;
  ASSERT_EQ(pair.receiver->Open("127.0.0.1", "127.0.0.1", pair.port, kRate, kSeconds, c.receiverPayload,
                           c.receiverK),
            1);
  ASSERT_EQ(pair.sender->Open("127.0.0.1", "127.0.0.1", pair.port, kRate, kSeconds, 1, 0, 1.2f,
                         c.senderPayload, c.senderK),
            1);

  // The receiver has accounted for everything sent before the filler once it delivered filler,
  // or once its losses since the last payload it delivered cover two of its groups.
  const auto accounted = [&](const std::vector<Event>& events) {
    size_t lossesSince = 0;
    uint32_t last = 0xFFFFFFFFu;
    for (const Event& e : events) {
      if (e.kind == Event::kLost) ++lossesSince;
      if (e.kind != Event::kData) continue;
      if (NumberOf(e.bytes) >= kSent) return true;
      last = NumberOf(e.bytes);
      lossesSince = 0;
    }
    return last != kSent - 1 && lossesSince >= 2u * c.receiverK;
  };
  uint32_t next = 0;
  const DWORD start = GetTickCount();
  bool done = false;
  while (!done && GetTickCount() - start < 60000) {
    for (int i = 0; i < 16; ++i, ++next) {
      const Bytes b = Numbered(next, c.fragment);
      ASSERT_EQ(pair.sender->SendFragment(b.data(), c.fragment, INFINITE, 1, 1, 0), 1);
    }
    if (next >= kSent) done = recorder.WaitFor(accounted, 100);
  }
  RMReceiverStatistics statistics{};
  ASSERT_TRUE(pair.CloseAndRelease(&statistics));
  ASSERT_TRUE(done) << "the receiver neither delivered nor reported the end of what was sent";

  const std::vector<Event> events = recorder.Events();
  uint32_t previous = 0xFFFFFFFFu;  // none yet
  bool lossSince = false;
  size_t delivered = 0;
  for (const Event& e : events) {
    if (e.kind == Event::kLost) lossSince = true;
    if (e.kind != Event::kData) continue;
    const uint32_t n = NumberOf(e.bytes);
    ASSERT_EQ(e.bytes, Numbered(n, c.fragment)) << "bytes that were never sent reached OnData";
    const uint32_t expected = previous + 1;
    ASSERT_TRUE(n == expected || (n > expected && lossSince))
        << "payload " << n << " came after " << previous << " without a loss reported between";
    if (n < kSent) ++delivered;
    previous = n;
    lossSince = false;
  }
  const size_t traced = CountOf(trace.Text(), "sender and receiver disagree on group size or fragment size?");
  if (c.agree) {
    EXPECT_EQ(delivered, kSent);
    EXPECT_EQ(traced, 0u);
    EXPECT_EQ(statistics.mismatchedPackets, 0u);
  } else {
    EXPECT_EQ(traced, 1u);
    EXPECT_GT(statistics.mismatchedPackets, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    GroupAndFragmentSizes, SizeMismatch,
    ::testing::Values(Sizes{"ReceiverGroupLarger", 16, 32, 1000, 1000, 600, false},
                      Sizes{"ReceiverGroupSmaller", 16, 8, 1000, 1000, 600, false},
                      Sizes{"ReceiverFragmentSmaller", 16, 16, 1000, 500, 1000, false},
                      Sizes{"ReceiverFragmentLarger", 16, 16, 500, 1000, 500, true},
                      Sizes{"SameSizes", 16, 16, 1000, 1000, 600, true}),
    [](const ::testing::TestParamInfo<Sizes>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrum::rxtest
