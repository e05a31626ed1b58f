// Message queues, hidden windows and window timers behave as on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_thread.h"
#include "tests/support/wine.h"

using kestrum::test::JoinThread;
using kestrum::test::kPromptMs;
using kestrum::test::StartThread;

namespace {

// What the test window procedure saw, in order; only the window's own thread writes it.
thread_local std::vector<std::string> t_seen;

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_USER || message == WM_TIMER) {
    t_seen.push_back(std::to_string(message - (message >= WM_USER ? WM_USER : 0)) + ":" +
                     std::to_string(wParam) + ":" + std::to_string(lParam));
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

const char* TestClass() {
  static const char* const name = [] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = RecordingProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "KestrumMessagesTest";
    EXPECT_NE(0, RegisterClassA(&windowClass));
    return "KestrumMessagesTest";
  }();
  return name;
}

HWND MakeWindow() {
  return CreateWindowExA(0, TestClass(), "test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleA(nullptr),
                         nullptr);
}

TEST(Messages, PostedMessagesArriveInOrderAndAreDispatchedToTheWindowProcedure) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  ASSERT_TRUE(IsWindow(window));
  t_seen.clear();
  ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 10, 20));
  ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 30, -40));
  ASSERT_TRUE(PostMessageA(window, WM_QUIT, 7, 0));
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    EXPECT_EQ(window, message.hwnd);
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
  EXPECT_EQ(7u, message.wParam);
  EXPECT_EQ((std::vector<std::string>{"1:10:20", "2:30:-40"}), t_seen);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(Messages, AnotherThreadPostsToTheWindowsThread) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  HANDLE poster = StartThread([window] {
    for (int i = 0; i < 100; ++i) {
      if (!PostMessageA(window, WM_USER, static_cast<WPARAM>(i), 0)) return 1u;
    }
    return PostMessageA(window, WM_QUIT, 0, 0) ? 0u : 1u;
  });
  ASSERT_NE(nullptr, poster);
  MSG message;
  WPARAM expected = 0;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    ASSERT_EQ(static_cast<UINT>(WM_USER), message.message);
    EXPECT_EQ(expected++, message.wParam);
  }
  EXPECT_EQ(100u, expected);
  EXPECT_EQ(0u, JoinThread(poster));
  DestroyWindow(window);
}

TEST(Messages, GetMessageCanTakeOneWindowsMessagesFirst) {
  HWND first = MakeWindow();
  HWND second = MakeWindow();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_TRUE(PostMessageA(first, WM_USER, 1, 0));
  ASSERT_TRUE(PostMessageA(second, WM_USER, 2, 0));
  MSG message;
  ASSERT_GT(GetMessageA(&message, second, 0, 0), 0);
  EXPECT_EQ(2u, message.wParam);
  ASSERT_GT(GetMessageA(&message, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(1u, message.wParam);
  DestroyWindow(first);
  DestroyWindow(second);
}

TEST(Messages, TimerTicksRepeatAfterPostedMessagesAndStopWhenKilled) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  ASSERT_NE(0u, SetTimer(window, 5, 20, nullptr));
  Sleep(100);  // the timer is due: posted messages still come first
  ASSERT_TRUE(PostMessageA(window, WM_USER, 1, 0));
  MSG message;
  ASSERT_GT(GetMessageA(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(static_cast<UINT>(WM_USER), message.message);
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_GT(GetMessageA(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), message.message);
    EXPECT_EQ(window, message.hwnd);
    EXPECT_EQ(5u, message.wParam);
    t_seen.clear();
    DispatchMessageA(&message);
    EXPECT_EQ((std::vector<std::string>{"275:5:0"}), t_seen);  // WM_TIMER reaches the window
  }
  EXPECT_TRUE(KillTimer(window, 5));
  EXPECT_FALSE(KillTimer(window, 5));
  // With the timer gone, only the posted message can arrive.
  ASSERT_TRUE(PostMessageA(window, WM_QUIT, 0, 0));
  EXPECT_EQ(0, GetMessageA(&message, nullptr, 0, 0));
  DestroyWindow(window);
}

TEST(Messages, SetTimerAgainReplacesTheTimer) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  ASSERT_NE(0u, SetTimer(window, 9, USER_TIMER_MAXIMUM, nullptr));
  ASSERT_NE(0u, SetTimer(window, 9, 10, nullptr));  // the same timer, now short
  MSG message;
  ASSERT_GT(GetMessageA(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(static_cast<UINT>(WM_TIMER), message.message);
  EXPECT_EQ(9u, message.wParam);
  KillTimer(window, 9);
  DestroyWindow(window);
}

TEST(Messages, DestroyedWindowsRefusePostsAndTheirMessagesGoWithThem) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  ASSERT_TRUE(PostMessageA(window, WM_USER, 1, 0));
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessageA(window, WM_USER, 2, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(0u, SetTimer(window, 1, 10, nullptr));
}

TEST(Messages, DefaultProcedureDestroysTheWindowOnClose) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(0, DefWindowProcA(window, WM_USER, 0, 0));
  DefWindowProcA(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window));
}

TEST(Messages, OnlyTheOwningThreadDestroysAWindowAndItsWindowsEndWithIt) {
  std::atomic<HWND> made{nullptr};
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE owner = StartThread([&] {
    made = MakeWindow();
    SetEvent(event);
    return 0u;
  });
  ASSERT_NE(nullptr, owner);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owner, kPromptMs));
  CloseHandle(owner);
  CloseHandle(event);
  ASSERT_NE(nullptr, made.load());
  EXPECT_FALSE(IsWindow(made.load()));
  EXPECT_FALSE(PostMessageA(made.load(), WM_USER, 0, 0));

  HWND mine = MakeWindow();
  ASSERT_NE(nullptr, mine);
  HANDLE other = StartThread([mine] { return DestroyWindow(mine) ? 1u : GetLastError(); });
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), JoinThread(other));
  EXPECT_TRUE(IsWindow(mine));
  EXPECT_TRUE(DestroyWindow(mine));
}

TEST(Messages, ClassesAreRegisteredOnceByNameWithoutRegardToCase) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KestrumClassOnce";
  ASSERT_NE(0, RegisterClassA(&windowClass));
  windowClass.lpszClassName = "KESTRUMCLASSONCE";
  EXPECT_EQ(0, RegisterClassA(&windowClass));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
  HWND window = CreateWindowExA(0, "kestrumclassonce", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  EXPECT_NE(nullptr, window);
  DestroyWindow(window);
  EXPECT_EQ(nullptr, CreateWindowExA(0, "KestrumNoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleA(nullptr), nullptr));
}

TEST(Messages, WsprintfFormatsAndCutsAt1024Characters) {
  char buffer[1100];
  EXPECT_EQ(13, wsprintfA(buffer, "%s:%u/%d", "host", 8000u, -12));
  EXPECT_STREQ("host:8000/-12", buffer);
  std::memset(buffer, 'x', sizeof buffer);
  const std::string longText(1500, 'a');
  EXPECT_EQ(1024, wsprintfA(buffer, "%s", longText.c_str()));
  if (kestrum::test::RunningUnderWine()) GTEST_SKIP() << "Wine keeps 1023 characters of a cut text";
  EXPECT_EQ(1024u, std::strlen(buffer));
  EXPECT_EQ('x', buffer[1025]);
}

}  // namespace
