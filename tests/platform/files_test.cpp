// Files: creation modes, sharing, overlapped transfers at 64-bit offsets with one packet each, end
// of file, and the alignment that unbuffered transfers need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

constexpr ULONG_PTR kKey = 11;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("kestrum_files_" + std::to_string(GetCurrentThreadId()) + "_" + std::to_string(++counter)))
                .string();
    std::remove(path_.c_str());
  }
  void TearDown() override {
    for (HANDLE h : opened_) CloseHandle(h);
    std::remove(path_.c_str());
  }
  HANDLE Open(DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_FLAG_OVERLAPPED) {
    HANDLE h = CreateFileA(path_.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) opened_.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    CloseHandle(h);
    opened_.erase(std::find(opened_.begin(), opened_.end(), h));
  }
  void WriteText(const char* text) {
    HANDLE h = Open(GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr));
    Close(h);
  }
  LONGLONG Size() {
    HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    LARGE_INTEGER size;
    size.QuadPart = -1;
    if (h != INVALID_HANDLE_VALUE) {
      GetFileSizeEx(h, &size);
      Close(h);
    }
    return size.QuadPart;
  }
  static OVERLAPPED At(ULONGLONG offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
  }

  std::string path_;
  std::vector<HANDLE> opened_;
};

struct CreateCase {
  const char* name;
  bool exists_before;
  DWORD disposition;
  DWORD error;          // last error after the call
  bool opened;
  LONGLONG size_after;  // -1: no file
};

class CreateModes : public Files, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateModes, OpenOrCreateAsTheDispositionSays) {
  const CreateCase& c = GetParam();
  if (c.exists_before) WriteText("four");
  HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
  const DWORD error = GetLastError();
  EXPECT_EQ(c.opened, h != INVALID_HANDLE_VALUE);
  EXPECT_EQ(c.error, error);
  if (h != INVALID_HANDLE_VALUE) Close(h);
  EXPECT_EQ(c.size_after, Size());
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, CreateModes,
    ::testing::Values(CreateCase{"OpenExistingMissing", false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false, -1},
                      CreateCase{"OpenExistingThere", true, OPEN_EXISTING, 0, true, 4},
                      CreateCase{"OpenAlwaysMissing", false, OPEN_ALWAYS, 0, true, 0},
                      CreateCase{"OpenAlwaysThere", true, OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true, 4},
                      CreateCase{"CreateAlwaysMissing", false, CREATE_ALWAYS, 0, true, 0},
                      CreateCase{"CreateAlwaysThere", true, CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true, 0},
                      CreateCase{"CreateNewThere", true, CREATE_NEW, ERROR_FILE_EXISTS, false, 4},
                      CreateCase{"TruncateExistingThere", true, TRUNCATE_EXISTING, 0, true, 0},
                      CreateCase{"TruncateExistingMissing", false, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, false,
                                 -1}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

TEST_F(Files, ShareModesRefuseAConflictingSecondHandle) {
  HANDLE first = Open(GENERIC_READ, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  EXPECT_NE(INVALID_HANDLE_VALUE, Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)) << "readers share";
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
}

TEST_F(Files, OverlappedTransfersAboveFourGigabytesQueueOnePacketEach) {
  CompletionPort port;
  HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(port.Bind(h, kKey));
  const ULONGLONG offset = (5ull << 30) + 12345;  // sparse: nothing below it is written
  const char text[] = "far out";
  OVERLAPPED write = At(offset);
  DWORD written = 0;
  if (!WriteFile(h, text, sizeof text, &written, &write)) {
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  }
  Packet p = port.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(&write, p.overlapped);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(sizeof text, p.bytes);
  EXPECT_TRUE(port.Quiet());

  char back[sizeof text] = {};
  OVERLAPPED read = At(offset);
  DWORD got = 0;
  if (!ReadFile(h, back, sizeof back, &got, &read)) {
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  }
  p = port.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(&read, p.overlapped);
  EXPECT_EQ(sizeof text, p.bytes);
  EXPECT_STREQ(text, back);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(static_cast<LONGLONG>(offset + sizeof text), size.QuadPart);
}

TEST_F(Files, ReadingAtTheEndReportsEndOfFile) {
  WriteText("abc");
  CompletionPort port;
  HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(port.Bind(h, kKey));
  char buffer[8];
  for (ULONGLONG offset : {3ull, 1ull << 33}) {
    OVERLAPPED read = At(offset);
    DWORD got = 0;
    if (ReadFile(h, buffer, sizeof buffer, &got, &read)) {
      ADD_FAILURE() << "a read at the end succeeded";
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      Packet p = port.Next();
      ASSERT_TRUE(p.dequeued);
      EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), p.error);
      EXPECT_EQ(0u, p.bytes);
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), error);
      EXPECT_TRUE(port.Quiet()) << "failed at once, yet a packet came";
    }
  }
}

TEST_F(Files, UnbufferedTransfersNeedSectorAlignment) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not check the alignment of unbuffered transfers";
  HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CompletionPort port;
  ASSERT_TRUE(port.Bind(h, kKey));
  constexpr size_t kBlock = 4096;  // a multiple of every sector size in use
  char* aligned = static_cast<char*>(std::malloc(3 * kBlock));
  char* block = aligned + (kBlock - reinterpret_cast<uintptr_t>(aligned) % kBlock);
  std::memset(block, 'x', kBlock);
  struct Case {
    const char* what;
    const char* buffer;
    DWORD length;
    ULONGLONG offset;
  } cases[] = {{"offset", block, kBlock, 100}, {"length", block, 100, 0}, {"address", block + 1, kBlock, 0}};
  for (const Case& c : cases) {
    OVERLAPPED o = At(c.offset);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(h, c.buffer, c.length, &written, &o)) << c.what;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
  }
  EXPECT_TRUE(port.Quiet());
  OVERLAPPED o = At(kBlock);
  DWORD written = 0;
  if (!WriteFile(h, block, kBlock, &written, &o)) {
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  }
  Packet p = port.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(kBlock, p.bytes);
  std::free(aligned);
}

}  // namespace
