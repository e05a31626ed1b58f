// Waits and files as Windows answers them: each case states the Windows behaviour it checks, and
// passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "tests/support/test_thread.h"

using namespace kestrum::test;

namespace {

// Windows: GetCurrentThread() can be waited on, and the wait times out, as the thread runs on; in
// a thread made by CreateThread too.
TEST(WaitsConformance, TheCurrentThreadIsWaitable) {
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(GetCurrentThread(), 0));
  HANDLE thread = StartThread([] { return WaitForSingleObject(GetCurrentThread(), 10); });
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), JoinThread(thread));
}

class FilesConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("kestrum_conformance_" + std::to_string(GetCurrentThreadId()) + ".bin"))
                .string();
    std::remove(path_.c_str());
    file_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file_);
  }
  void TearDown() override {
    CloseHandle(file_);
    std::remove(path_.c_str());
  }
  OVERLAPPED At(DWORD offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = offset;
    return o;
  }

  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Windows: on a synchronous handle, a read or write at an OVERLAPPED's offset leaves the file
// pointer after it, where the next plain transfer goes on.
TEST_F(FilesConformance, ATransferAtAnOffsetMovesTheFilePointer) {
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file_, "abcdefgh", 8, &done, nullptr));
  char got[4] = {};
  OVERLAPPED at = At(2);
  ASSERT_TRUE(ReadFile(file_, got, 2, &done, &at));
  EXPECT_EQ(0, std::memcmp(got, "cd", 2));
  ASSERT_TRUE(ReadFile(file_, got, 2, &done, nullptr));
  EXPECT_EQ(0, std::memcmp(got, "ef", 2)) << "the plain read goes on after the one at offset 2";

  at = At(1);
  ASSERT_TRUE(WriteFile(file_, "XY", 2, &done, &at));
  ASSERT_TRUE(ReadFile(file_, got, 2, &done, nullptr));
  EXPECT_EQ(0, std::memcmp(got, "de", 2)) << "the plain read goes on after the write at offset 1";
}

// Windows: ReadFile and WriteFile on an invalid handle fail with ERROR_INVALID_HANDLE and set the
// byte count to 0.
TEST_F(FilesConformance, AnInvalidHandleSetsTheCountToZero) {
  char buffer[4] = {};
  DWORD count = 0xdeadbeef;
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(0u, count);
  count = 0xdeadbeef;
  EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(0u, count);
}

}  // namespace
