// The rings of a sender and a receiver opened for a fast link cost nothing until the stream
// fills them, and Close gives back what the stream touched. Resident memory is read from
// /proc, so the checks are loose bounds on growth, never on time.
#include <stdio.h>

#include <vector>

#include "engine/reliable_multicast.h"
#include "gtest/gtest.h"
#include "net/socket_utils.h"
#include "platform/platform.h"
#include "tests/support/resident_memory.h"
#include "tests/support/sanitizers.h"

namespace kestrum {
namespace {

using test::ResidentBytes;

constexpr long long kMiB = 1 << 20;
// 10 Gbit/s in the engine's Kbps (1024 bits) and a 2 s ring: gigabytes if it were touched.
constexpr float kFastRateKbps = 10e9f / 1024;
constexpr float kRingSeconds = 2;

class NullCallback : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnData(const void*, unsigned short, unsigned long, int, int) override {}
  void OnDataLost(unsigned short, unsigned char, unsigned long) override {}
};

TEST(RingMemory, OpenReservesAndCloseGivesBack) {
  if (ResidentBytes() < 0) GTEST_SKIP() << "no /proc/self/statm to read resident memory from";
  ASSERT_TRUE(CSocketUtils::Initialize());
  NullCallback callback;
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&callback, 0);
  IReliableMulticastSender* sender = RMCreateSender();
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const long long before = ResidentBytes();
    // A base port whose data and status ports are free here (other programs may hold some).
    unsigned short port = 0;
    for (unsigned short p = 23400; p < 24400 && port == 0; p += 4) {
      if (receiver->Open("127.0.0.1", "127.0.0.1", p, kFastRateKbps, kRingSeconds, 1400, 64)) port = p;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(sender->Open("127.0.0.1", "127.0.0.1", port, kFastRateKbps, kRingSeconds, 0, 0, 1.2f, 1400,
                           64), 1);
    EXPECT_GT(receiver->GetGroupCapacity(), 10000);
    // Threads' stacks and socket state only; a touched ring would be gigabytes.
    EXPECT_LT(ResidentBytes() - before, 8 * kMiB);

    // A few groups go through and touch their part of both rings.
    std::vector<unsigned char> payload(1400, 0x5A);
    for (int i = 0; i < 64 * 20; ++i) ASSERT_EQ(sender->SendFragment(payload.data(), 1400, INFINITE, 1, 1, 0), 1);
    sender->Close();
    receiver->Close();
    // The thread sanitizer keeps the shadow of the released pages.
    if (!test::kThreadSanitizer) {
      EXPECT_LT(ResidentBytes() - before, 8 * kMiB);
    }
  }
  sender->Release();
  receiver->Release();
  CSocketUtils::Uninitialize();
}

}  // namespace
}  // namespace kestrum
