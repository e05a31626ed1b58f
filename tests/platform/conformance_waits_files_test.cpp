// Waits and files as Windows answers them: each case states the Windows behaviour it checks, and
// passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include <atomic>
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

// Windows: WaitOnAddress returns at once where the value already differs, times out with
// ERROR_TIMEOUT where it stays and nobody wakes it, and a change followed by a wake ends the
// wait of another thread, for values of 4 and of 8 bytes, whether the wake comes before or after
// the waiter is asleep.
TEST(WaitsConformance, AWaitOnAnAddressEndsWithAChangeAndItsWake) {
  volatile LONG word = 1;
  LONG other = 2;
  EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof word, INFINITE));
  LONG same = 1;
  EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof word, 10));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());

  std::atomic<LONG> small{0};
  std::atomic<LONGLONG> large{0};
  for (int delayMs : {0, 20}) {
    SCOPED_TRACE(delayMs);
    small = 0;
    large = 0;
    HANDLE waiter = StartThread([&] {
      LONG s = 0;
      while (small.load() == 0) WaitOnAddress(&small, &s, sizeof s, INFINITE);
      LONGLONG l = 0;
      while (large.load() == 0) WaitOnAddress(&large, &l, sizeof l, INFINITE);
      return DWORD{0};
    });
    ASSERT_NE(nullptr, waiter);
    Sleep(static_cast<DWORD>(delayMs));
    small.store(1);
    WakeByAddressSingle(&small);
    Sleep(static_cast<DWORD>(delayMs));
    large.store(1);
    WakeByAddressAll(&large);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kPromptMs));
    CloseHandle(waiter);
  }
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
