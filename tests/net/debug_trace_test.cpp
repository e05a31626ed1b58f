// DebugTrace through the platform's debugger output, captured with this system's test hook.
#include "net/debug_trace.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(DebugTrace, NeedsTheOutputCapture) {
  GTEST_SKIP() << "the debugger output is captured only in the Linux build";
}

#else

#include <string>
#include <vector>

#include "platform/test_hooks.h"

namespace {

class DebugTraceCapture : public ::testing::Test {
 protected:
  void SetUp() override { kestrum::testing::SetDebugOutputSink(&Collect, &m_texts); }
  void TearDown() override { kestrum::testing::SetDebugOutputSink(nullptr, nullptr); }

  static void Collect(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
  }

  std::vector<std::string> m_texts;
};

TEST_F(DebugTraceCapture, WritesTheFormattedTextAsItIs) {
  DebugTrace("group %u lost %d packets\n", 7u, 3);
  DebugTrace("no line end");
  EXPECT_EQ(m_texts, (std::vector<std::string>{"group 7 lost 3 packets\n", "no line end"}));
}

TEST_F(DebugTraceCapture, EmptyTextWritesNothing) {
  DebugTrace("%s", "");
  DebugTrace("%c", '\0');
  EXPECT_TRUE(m_texts.empty());
}

TEST_F(DebugTraceCapture, LongTextIsCutToTheBuffer) {
  const std::string longText(2000, 'x');
  DebugTrace("%s|", longText.c_str());
  ASSERT_EQ(m_texts.size(), 1u);
  EXPECT_EQ(m_texts[0], std::string(511, 'x'));
}

}  // namespace

#endif
