// Waits that watch for their signal a little before they block must still block, and be woken,
// when the signal comes later; and they must keep the rules of the wait they stand in for.
// The spin is forced on and off here, so that both paths run on any number of processors.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <time.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/wait_without_spin.h"
#include "tests/support/test_thread.h"

using kestrum::test::JoinThread;
using kestrum::test::kPromptMs;
using kestrum::test::kQuietMs;
using kestrum::test::StartThread;

namespace {

// The scheduler's state letter of one of this process's threads: 'S' while it sleeps in a wait,
// 'R' while it runs (and spins).
char ThreadState(DWORD tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// True once the thread sleeps, within the generous bound.
bool SleepsSoon(DWORD tid) {
  for (DWORD waited = 0; waited < kPromptMs; ++waited) {
    if (ThreadState(tid) == 'S') return true;
    Sleep(1);
  }
  return false;
}

class SpinningWaits : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { kestrum::testing::SetSpinBeforeBlocking(GetParam()); }
  void TearDown() override { kestrum::testing::SetSpinBeforeBlocking(-1); }
};

LRESULT CALLBACK Quiet(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow() {
  static const bool registered = [] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = Quiet;
    windowClass.lpszClassName = "KestrumSpinTest";
    return RegisterClassA(&windowClass) != 0;
  }();
  (void)registered;
  return CreateWindowExA(0, "KestrumSpinTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// A wait of each kind: its thread waits without limit for what `wake` gives it later.
struct BlockingCase {
  const char* name;
  std::function<DWORD(HANDLE event, std::atomic<HWND>& window)> wait;
  std::function<void(HANDLE event, HWND window)> wake;
};

TEST_P(SpinningWaits, AWaiterThatFindsNothingBlocksAndIsWoken) {
  const BlockingCase cases[] = {
      {"event", [](HANDLE event, std::atomic<HWND>&) { return WaitForSingleObject(event, INFINITE); },
       [](HANDLE event, HWND) { SetEvent(event); }},
      {"message",
       [](HANDLE, std::atomic<HWND>& window) {
         window = MakeWindow();
         MSG message;
         const BOOL got = GetMessageA(&message, nullptr, 0, 0);
         DestroyWindow(window);
         return got > 0 && message.message == WM_USER + 3 ? DWORD{0} : DWORD{1};
       },
       [](HANDLE, HWND window) { PostMessageA(window, WM_USER + 3, 0, 0); }},
  };
  for (const BlockingCase& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<HWND> window{nullptr};
    DWORD tid = 0;
    HANDLE waiter = StartThread([&] { return c.wait(event, window); }, 0, &tid);
    ASSERT_NE(nullptr, waiter);
    ASSERT_TRUE(SleepsSoon(tid)) << "the waiter never blocked";
    c.wake(event, window.load());
    EXPECT_EQ(0u, JoinThread(waiter)) << "the blocked waiter was not woken, or failed";
    CloseHandle(event);
  }
}

TEST_P(SpinningWaits, OneSignalOfAnAutoResetEventReleasesOneOfTwoWaiters) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> released{0};
  auto wait = [&] {
    const DWORD result = WaitForSingleObject(event, 2 * kPromptMs);
    if (result == WAIT_OBJECT_0) ++released;
    return result;
  };
  HANDLE threads[2] = {StartThread(wait), StartThread(wait)};
  ASSERT_TRUE(SetEvent(event));  // while they spin, when they do
  const DWORD first = WaitForMultipleObjects(2, threads, FALSE, kPromptMs);
  ASSERT_LT(first, 2u);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(threads[1 - first], kQuietMs));
  EXPECT_EQ(1, released.load());
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[1 - first], kPromptMs));
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(event);
}

TEST_P(SpinningWaits, ATimerFallsDueWhileItsOwnerWaitsForMessages) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  ASSERT_NE(0u, SetTimer(window, 7, USER_TIMER_MINIMUM, nullptr));
  MSG message = {};
  ASSERT_GT(GetMessageA(&message, window, 0, 0), 0);
  EXPECT_EQ(static_cast<UINT>(WM_TIMER), message.message);
  EXPECT_EQ(7u, message.wParam);
  DestroyWindow(window);
}

// The processor time one thread spends in 5 waits of 20 ms that time out.
double CpuMsOfTimedOutWaits(const std::function<DWORD(HANDLE)>& wait) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  timespec start, end;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WAIT_TIMEOUT, wait(event));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  CloseHandle(event);
  return (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
}

TEST(WaitWithoutSpin, BlocksAtOnceWhereOtherWaitsSpin) {
  kestrum::testing::SetSpinBeforeBlocking(1000000);  // a spin that outlasts every wait here
  const double spinning = CpuMsOfTimedOutWaits([](HANDLE event) { return WaitForSingleObject(event, 20); });
  const double blocking = CpuMsOfTimedOutWaits(
      [](HANDLE event) { return WaitForMultipleObjectsWithoutSpin(1, &event, FALSE, 20); });
  kestrum::testing::SetSpinBeforeBlocking(-1);
  // A spinning wait keeps its processor for all of its 20 ms; a blocking one costs a few calls.
  EXPECT_LT(blocking, spinning / 10) << "spinning " << spinning << " ms, blocking " << blocking << " ms";
}

INSTANTIATE_TEST_SUITE_P(Modes, SpinningWaits, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param != 0 ? std::string("Spinning") : std::string("Blocking");
                         });

}  // namespace
#endif
