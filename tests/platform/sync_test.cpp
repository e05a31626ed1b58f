// Critical sections are recursive and exclusive; interlocked operations are atomic.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_thread.h"

using kestrum::test::JoinThread;
using kestrum::test::kPromptMs;
using kestrum::test::StartThread;

namespace {

TEST(CriticalSection, IsRecursiveOnOneThreadAndExcludesOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner enters again
  HANDLE other = StartThread([&] {
    const BOOL entered = TryEnterCriticalSection(&section);
    if (entered) LeaveCriticalSection(&section);
    return static_cast<DWORD>(entered);
  });
  EXPECT_EQ(0u, JoinThread(other));
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

TEST(Interlocked, CountsWithoutLosingUpdates) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  volatile LONG atomic_count = 0;
  long guarded_count = 0;
  constexpr int kPerThread = 20000;
  HANDLE threads[4];
  for (HANDLE& thread : threads) {
    thread = StartThread([&] {
      for (int i = 0; i < kPerThread; ++i) {
        InterlockedIncrement(&atomic_count);
        EnterCriticalSection(&section);
        ++guarded_count;
        LeaveCriticalSection(&section);
      }
      return 0u;
    });
  }
  for (HANDLE thread : threads) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 6 * kPromptMs));
    CloseHandle(thread);
  }
  EXPECT_EQ(4 * kPerThread, atomic_count);
  EXPECT_EQ(4 * kPerThread, guarded_count);
  DeleteCriticalSection(&section);

  volatile LONG value = 5;
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 4));
  EXPECT_EQ(5, value);
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 5));
  EXPECT_EQ(9, InterlockedExchange(&value, 1));
  EXPECT_EQ(1, InterlockedExchangeAdd(&value, 10));
  EXPECT_EQ(10, InterlockedDecrement(&value));
}

}  // namespace
