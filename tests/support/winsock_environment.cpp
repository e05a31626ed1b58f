// Windows Sockets is started once for the whole test program.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {
class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);
}  // namespace
