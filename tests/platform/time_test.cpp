// Tick count, performance counter, Sleep and the debugger output.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

TEST(Time, SleepAdvancesTheTickCountAndThePerformanceCounter) {
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_GT(frequency.QuadPart, 0);
  QueryPerformanceCounter(&before);
  const DWORD start = GetTickCount();
  Sleep(50);
  QueryPerformanceCounter(&after);
  // The tick count may advance in steps of up to 16 ms, as on Windows.
  EXPECT_GE(GetTickCount() - start, 50u - 17u);
  EXPECT_GE((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart, 45);
}

#if !defined(_WIN32)
TEST(Time, TickCountWrapsAfterThirtyTwoBits) {
  const DWORD now = GetTickCount();
  kestrum::testing::ShiftTickCount(0u - now - 20u);  // 20 ms before the wrap
  const DWORD before = GetTickCount();
  Sleep(60);
  const DWORD after = GetTickCount();
  EXPECT_GT(before, 0xFFFFFF00u);
  EXPECT_LT(after, 0x100u) << "the count wrapped to small values";
  EXPECT_GE(static_cast<DWORD>(after - before), 50u) << "differences stay right across the wrap";
}

TEST(DebugOutput, GoesToTheInstalledSink) {
  std::string captured;
  kestrum::testing::SetDebugOutputSink(
      [](const char* text, void* context) { *static_cast<std::string*>(context) += text; }, &captured);
  OutputDebugStringA("first\n");
  OutputDebugStringA("second");
  kestrum::testing::SetDebugOutputSink(nullptr, nullptr);
  EXPECT_EQ("first\nsecond", captured);
}
#endif

}  // namespace
