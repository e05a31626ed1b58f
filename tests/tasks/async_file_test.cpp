// CAsyncFile: the mode bits, transfers at offsets above 4 GiB completing through the task,
// the end of the file, unbuffered alignment, and failures reported at once with no packet.
#include "tasks/async_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/test_hooks.h"
#include "tests/support/wine.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;

namespace {

class AsyncFile : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    static int counter = 0;
    m_path = (std::filesystem::temp_directory_path() /
              ("kestrum_async_file_" + std::to_string(GetCurrentThreadId()) + "_" + std::to_string(++counter)))
                 .string();
    std::remove(m_path.c_str());
  }
  void TearDown() override {
    m_file.Close();
    std::remove(m_path.c_str());
    TaskFixture::TearDown();
  }
  LONGLONG Size() {
    HANDLE h = CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    CloseHandle(h);
    return size.QuadPart;
  }

  std::string m_path;
  CAsyncFile m_file;
};

TEST_F(AsyncFile, ModeBitsOpenCreateAndTruncate) {
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_file.Open(m_path.c_str(), 0x01)) << "read only: a missing file is an error";
  EXPECT_EQ(INVALID_HANDLE_VALUE, m_file.GetIOHandle());
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x03)) << "read and write: created when missing";
  m_file.Close();
  EXPECT_EQ(0, Size());

  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x02));
  char text[] = "kept";
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  const int started = m_file.WriteFile(text, 0, 4, nullptr, m_record, 0);
  ASSERT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(1));
  m_file.Close();
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x03)) << "without 0x04 the contents stay";
  m_file.Close();
  EXPECT_EQ(4, Size());
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x06)) << "0x04 truncates";
  m_file.Close();
  EXPECT_EQ(0, Size());
}

TEST_F(AsyncFile, TransfersAboveFourGigabytesCompleteThroughTheTask) {
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x07));
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  const unsigned long high = 1;            // 4 GiB ...
  const unsigned long low = 0x40000010ul;  // ... plus 1 GiB and 16 bytes: sparse below
  char text[] = "beyond four gigabytes";
  int started = m_file.WriteFile(text, low, sizeof text, nullptr, m_record, high);
  ASSERT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(1));
  Completion write = m_task->At(0);
  EXPECT_EQ(CIOOverlapped::IO_WRITE, write.type);
  EXPECT_EQ(0u, write.error);
  EXPECT_EQ(sizeof text, write.bytes);

  char back[sizeof text] = {};
  started = m_file.ReadFile(back, low, sizeof back, nullptr, m_record, high);
  ASSERT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(2));
  Completion read = m_task->At(1);
  EXPECT_EQ(CIOOverlapped::IO_READ, read.type);
  EXPECT_EQ(sizeof text, read.bytes);
  EXPECT_STREQ(text, back);
  EXPECT_TRUE(m_task->QuietAfter(2));
  m_file.Close();
  EXPECT_EQ((5ll << 30) + 16 + static_cast<LONGLONG>(sizeof text), Size());
}

TEST_F(AsyncFile, ReadingPastTheEndReportsEndOfFile) {
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x03));
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  char buffer[16];
  const int started = m_file.ReadFile(buffer, 100, sizeof buffer, nullptr, m_record, 0);
  if (started == ERROR_IO_PENDING) {
    ASSERT_TRUE(m_task->WaitFor(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), m_task->At(0).error);
    EXPECT_EQ(CIOOverlapped::IO_READ, m_task->At(0).type);
  } else {
    EXPECT_EQ(ERROR_HANDLE_EOF, started);
    EXPECT_TRUE(m_task->QuietAfter(0));
  }
}

// A record comes out of its pool as its last operation left it; that operation's failure must
// not be reported again by the next one.
TEST_F(AsyncFile, PooledRecordReusedAfterAFailureCompletesItsNextOperationWithErrorZero) {
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x03));
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  CTaskOverlappedPoolEx<CIOOverlapped> pool;
  ASSERT_EQ(1, pool.Create());
  CIOOverlapped* record = new CIOOverlapped(m_task, &pool);
  char buffer[16];
  size_t completions = 0;
  // Past the end of the empty file.
  const int failed = m_file.ReadFile(buffer, 100, sizeof buffer, nullptr, record, 0);
  if (failed == ERROR_IO_PENDING) {
    ASSERT_TRUE(m_task->WaitFor(++completions));
    ASSERT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), m_task->At(0).error);
  } else {
    ASSERT_EQ(ERROR_HANDLE_EOF, failed);
    record->m_dwError = ERROR_HANDLE_EOF;  // as a failure reported through the port leaves it
  }
  // A record goes into the pool once the worker has dropped the packet's reference too.
  const auto takeBack = [&pool] {
    CIOOverlapped* taken = pool.Get();
    for (const DWORD start = GetTickCount(); taken == nullptr && GetTickCount() - start < 30000;) {
      Sleep(1);
      taken = pool.Get();
    }
    return taken;
  };
  record->Release();
  CIOOverlapped* again = takeBack();
  ASSERT_EQ(record, again);

  char text[] = "written by a reused record";
  const int started = m_file.WriteFile(text, 0, sizeof text, nullptr, again, 0);
  ASSERT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(completions + 1));
  const Completion write = m_task->At(completions);
  EXPECT_EQ(again, write.record);
  EXPECT_EQ(CIOOverlapped::IO_WRITE, write.type);
  EXPECT_EQ(0u, write.error);
  EXPECT_EQ(sizeof text, write.bytes);
  // The pool must outlive the record that names it.
  again->Release();
  ASSERT_EQ(record, takeBack());
  record->Release();
  pool.Destroy();
}

TEST_F(AsyncFile, FailureAtOnceGivesTheErrorAndNoCompletion) {
  const long records = CTaskOverlapped::GetTotalCount();
  char buffer[16];
  EXPECT_EQ(ERROR_INVALID_HANDLE, m_file.ReadFile(buffer, 0, sizeof buffer, nullptr, m_record, 0))
      << "no file open";
  EXPECT_EQ(ERROR_INVALID_PARAMETER, m_file.ReadFile(buffer, 0, sizeof buffer, nullptr, nullptr, 0));
  EXPECT_TRUE(m_task->QuietAfter(0));
  EXPECT_EQ(records, CTaskOverlapped::GetTotalCount());
}

#if !defined(_WIN32)
TEST_F(AsyncFile, FailureWithoutAnErrorCodeStillReportsOne) {
  // A failed call that leaves no error code must not read as success: no packet would come.
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x03));
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  char buffer[16] = {};
  kestrum::testing::FailNextFileTransfer(0);
  EXPECT_NE(0, m_file.WriteFile(buffer, 0, sizeof buffer, nullptr, m_record, 0));
  kestrum::testing::FailNextFileTransfer(0);
  EXPECT_NE(0, m_file.ReadFile(buffer, 0, sizeof buffer, nullptr, m_record, 0));
  EXPECT_TRUE(m_task->QuietAfter(0));
}
#endif

TEST_F(AsyncFile, UnbufferedTransfersRefuseMisalignedOffsets) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not check the alignment of unbuffered transfers";
  ASSERT_EQ(0, m_file.Open(m_path.c_str(), 0x27));
  ASSERT_TRUE(m_task->AttachIOHandle(m_file.GetIOHandle()));
  constexpr size_t kBlock = 4096;
  char* raw = static_cast<char*>(std::malloc(2 * kBlock));
  char* block = raw + (kBlock - reinterpret_cast<uintptr_t>(raw) % kBlock);
  std::memset(block, 'k', kBlock);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, m_file.WriteFile(block, 7, kBlock, nullptr, m_record, 0));
  EXPECT_TRUE(m_task->QuietAfter(0));
  const int started = m_file.WriteFile(block, 0, kBlock, nullptr, m_record, 0);
  EXPECT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(1));
  EXPECT_EQ(kBlock, m_task->At(0).bytes);
  std::free(raw);
}

}  // namespace
