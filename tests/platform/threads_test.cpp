// Thread handles, ids, exit codes and priorities behave as on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include "platform/platform.h"
#include "tests/support/test_thread.h"

using kestrum::test::kPromptMs;
using kestrum::test::kQuietMs;
using kestrum::test::StartThread;

namespace {

TEST(Threads, HandleIsSignalledWhenTheThreadEndsWithItsExitCode) {
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD inner_id = 0;
  DWORD id = 0;
  HANDLE thread = StartThread(
      [&] {
        inner_id = GetCurrentThreadId();
        WaitForSingleObject(release, 2 * kPromptMs);
        return 42u;
      },
      0, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, kQuietMs));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(STILL_ACTIVE, code);

  SetEvent(release);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPromptMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0)) << "an ended thread stays signalled";
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  EXPECT_EQ(id, inner_id);
  EXPECT_NE(GetCurrentThreadId(), id);
  CloseHandle(thread);
  CloseHandle(release);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  HANDLE thread = StartThread(
      [&] {
        ran = true;
        return 0u;
      },
      CREATE_SUSPENDED);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, kQuietMs));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(1u, ResumeThread(thread));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPromptMs));
  EXPECT_TRUE(ran.load());
  CloseHandle(thread);
}

TEST(Threads, PriorityIsReportedAsSet) {
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = StartThread([&] { return WaitForSingleObject(release, 2 * kPromptMs); });
  for (int priority : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(thread, priority));
    EXPECT_EQ(priority, GetThreadPriority(thread));
  }
  SetEvent(release);
  WaitForSingleObject(thread, kPromptMs);
  CloseHandle(thread);
  CloseHandle(release);
}

TEST(Threads, CurrentThreadPseudoHandleTakesAPriority) {
  HANDLE thread = StartThread([] {
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)) return 1u;
    return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_ABOVE_NORMAL ? 0u : 2u;
  });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPromptMs));
  DWORD code = 99;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(0u, code);
  CloseHandle(thread);
}

TEST(Threads, ProcessAffinityNamesTheProcessorsTheProcessMayRunOn) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_NE(process, DWORD_PTR{0});
  EXPECT_EQ(process & ~system, DWORD_PTR{0});
#if !defined(_WIN32)
  // Narrowed to one processor, as taskset narrows a program before it starts, it names that one.
  const DWORD_PTR lowest = process & (~process + 1);
  DWORD_PTR narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (lowest == DWORD_PTR{1} << cpu) CPU_SET(cpu, &one);
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) GetProcessAffinityMask(GetCurrentProcess(), &narrowed, &system);
  }).join();
  EXPECT_EQ(narrowed, lowest);
#endif
}

}  // namespace
