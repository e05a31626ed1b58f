// Events and waits behave as on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_thread.h"

using kestrum::test::JoinThread;
using kestrum::test::kPromptMs;
using kestrum::test::kQuietMs;
using kestrum::test::StartThread;

namespace {

struct Waiters {
  HANDLE event;
  std::atomic<int> released{0};
  HANDLE threads[2];

  explicit Waiters(HANDLE e) : event(e) {
    for (HANDLE& thread : threads) {
      thread = StartThread([this] {
        const DWORD result = WaitForSingleObject(event, 2 * kPromptMs);
        if (result == WAIT_OBJECT_0) ++released;
        return result;
      });
    }
  }
  ~Waiters() {
    for (HANDLE thread : threads) CloseHandle(thread);
  }
};

TEST(Events, AutoResetEventReleasesExactlyOneOfTwoWaiters) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  Waiters waiters(event);
  ASSERT_TRUE(SetEvent(event));

  const DWORD first = WaitForMultipleObjects(2, waiters.threads, FALSE, kPromptMs);
  ASSERT_LT(first, 2u);
  HANDLE other = waiters.threads[1 - first];
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(other, kQuietMs)) << "the second waiter was released too";
  EXPECT_EQ(1, waiters.released.load());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0)) << "the release consumed the signal";

  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, kPromptMs));
  EXPECT_EQ(2, waiters.released.load());
  CloseHandle(event);
}

TEST(Events, ManualResetEventReleasesBothWaitersAndStaysSignalled) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  Waiters waiters(event);
  ASSERT_TRUE(SetEvent(event));
  for (HANDLE thread : waiters.threads) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPromptMs));
  EXPECT_EQ(2, waiters.released.load());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  CloseHandle(event);
}

TEST(Events, InitialStateIsHonoured) {
  HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  HANDLE automatic = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));
  CloseHandle(manual);
  CloseHandle(automatic);
}

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) events_.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  }
  void TearDown() override {
    for (HANDLE event : events_) CloseHandle(event);
  }
  std::vector<HANDLE> events_;
};

TEST_F(Waits, WaitForMultipleObjectsReportsTheLowestSignalledIndex) {
  SetEvent(events_[3]);
  SetEvent(events_[1]);
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(4, events_.data(), FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 3, WaitForMultipleObjects(4, events_.data(), FALSE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, events_.data(), FALSE, 0));
}

TEST_F(Waits, WaitsOnSixtyFourHandlesAndRefusesMore) {
  HANDLE last = events_.back();
  HANDLE waiter = StartThread([&] { return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events_.data(), FALSE, 2 * kPromptMs); });
  SetEvent(last);
  EXPECT_EQ(WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1, JoinThread(waiter));

  std::vector<HANDLE> too_many(events_);
  too_many.push_back(events_[0]);
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, too_many.data(), FALSE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(Waits, TimeOutIsReportedAfterTheInterval) {
  const DWORD start = GetTickCount();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, events_.data(), FALSE, 100));
  EXPECT_GE(GetTickCount() - start, 100u - 17u);  // ticks step by up to 16 ms
}

TEST(Handles, AClosedHandleCannotBeWaitedOnOrClosedAgain) {
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
