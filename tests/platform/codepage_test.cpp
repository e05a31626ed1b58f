// Conversions between the ANSI code page (Windows-1252) and wide characters.
#include <gtest/gtest.h>

#include <cwchar>

#include "platform/platform.h"

namespace {

TEST(CodePage, RoundTripsAnsiTextWithItsTerminator) {
  const char text[] = "10.1.2.3 \xE9\x80";  // e-acute and the euro sign
  wchar_t wide[32];
  ASSERT_EQ(static_cast<int>(sizeof text), MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 32));
  EXPECT_EQ(L'\u00E9', wide[9]);
  EXPECT_EQ(L'\u20AC', wide[10]);
  EXPECT_EQ(L'\0', wide[11]);
  char back[32];
  ASSERT_EQ(static_cast<int>(sizeof text), WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 32, nullptr, nullptr));
  EXPECT_STREQ(text, back);
}

TEST(CodePage, SizesBuffersAndRefusesShortOnes) {
  EXPECT_EQ(6, MultiByteToWideChar(CP_ACP, 0, "hello", -1, nullptr, 0));
  EXPECT_EQ(6, WideCharToMultiByte(CP_ACP, 0, L"hello", -1, nullptr, 0, nullptr, nullptr));
  wchar_t wide[3];
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "hello", -1, wide, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  char text[3];
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, L"hello", -1, text, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CodePage, UnmappableCharactersBecomeTheDefaultCharacter) {
  char text[8];
  BOOL used_default = FALSE;
  ASSERT_EQ(4, WideCharToMultiByte(CP_ACP, 0, L"a\u0416b", -1, text, 8, nullptr, &used_default));
  EXPECT_STREQ("a?b", text);
  EXPECT_TRUE(used_default);
}

}  // namespace
