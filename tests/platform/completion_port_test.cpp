// I/O completion ports give Windows's results: packets in order with exactly the values queued,
// the failed operation's error, time-outs, and the port closed under a waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/support/wine.h"
#if !defined(_WIN32)
#include "platform/posix/completion_port.h"
#endif

using kestrum::test::kPromptMs;
using kestrum::test::kQuietMs;
using kestrum::test::StartThread;

namespace {

struct Dequeued {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD bytes = 0xDEAD;
  ULONG_PTR key = 0xDEAD;
  LPOVERLAPPED overlapped = nullptr;
};

Dequeued Dequeue(HANDLE port, DWORD milliseconds) {
  Dequeued d;
  d.overlapped = reinterpret_cast<LPOVERLAPPED>(static_cast<ULONG_PTR>(1));
  d.ok = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.overlapped, milliseconds);
  d.error = d.ok ? 0 : GetLastError();
  return d;
}

HANDLE NewPort() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }

TEST(CompletionPort, PostedPacketsComeBackInOrderWithExactlyThePostedValues) {
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  OVERLAPPED first, second;
  std::memset(&first, 0, sizeof first);
  std::memset(&second, 0, sizeof second);
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 7, 0x1234, &first));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0xFFFFFFFFu, ~ULONG_PTR{0}, &second));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));

  Dequeued a = Dequeue(port, 0);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(7u, a.bytes);
  EXPECT_EQ(ULONG_PTR{0x1234}, a.key);
  EXPECT_EQ(&first, a.overlapped);
  Dequeued b = Dequeue(port, 0);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(0xFFFFFFFFu, b.bytes);
  EXPECT_EQ(~ULONG_PTR{0}, b.key);
  EXPECT_EQ(&second, b.overlapped);
  Dequeued c = Dequeue(port, 0);
  EXPECT_TRUE(c.ok) << "a posted packet without an overlapped block is still a packet";
  EXPECT_EQ(nullptr, c.overlapped);
  EXPECT_EQ(0u, first.Internal) << "posting leaves the overlapped block alone";
  CloseHandle(port);
}

TEST(CompletionPort, TimeOutReturnsFalseWithoutAPacketAndWaitTimeout) {
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  for (DWORD wait : {0u, 50u}) {
    const DWORD start = GetTickCount();
    Dequeued d = Dequeue(port, wait);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), d.error) << "258";
    EXPECT_EQ(nullptr, d.overlapped);
    EXPECT_EQ(0xDEADu, d.bytes) << "nothing is stored without a packet";
    EXPECT_EQ(ULONG_PTR{0xDEAD}, d.key);
    if (wait > 0) {
      EXPECT_GE(GetTickCount() - start, wait - 17) << "the wait was honoured";
    }
  }
  CloseHandle(port);
}

TEST(CompletionPort, FailedOperationComesBackAsFalseWithThePacketAndItsError) {
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
#if defined(_WIN32)
  // An overlapped receive that nobody answers, cancelled.
  SOCKET s = kestrum::test::BoundUdp();
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_EQ(port, CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 77, 0));
  char buffer[16];
  WSABUF wsabuf{sizeof buffer, buffer};
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(s, &wsabuf, 1, nullptr, &flags, &overlapped, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(s), &overlapped));
  const DWORD expected_bytes = 0;
#else
  // What the overlapped I/O layer queues for an operation that failed.
  ASSERT_TRUE(kestrum::platform::QueueCompletion(port, 77, &overlapped, 3, ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ULONG_PTR{ERROR_OPERATION_ABORTED}, overlapped.Internal);
  EXPECT_EQ(ULONG_PTR{3}, overlapped.InternalHigh);
  const DWORD expected_bytes = 3;
#endif
  Dequeued d = Dequeue(port, kPromptMs);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), d.error);
  EXPECT_EQ(&overlapped, d.overlapped) << "the packet comes with the failure";
  EXPECT_EQ(ULONG_PTR{77}, d.key);
  EXPECT_EQ(expected_bytes, d.bytes);
#if defined(_WIN32)
  closesocket(s);
#endif
  CloseHandle(port);
}

TEST(CompletionPort, BlockedWaitersWakeForPostedPacketsEachTakingOne) {
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  constexpr int kWaiters = 4;
  std::atomic<int> started{0};
  std::vector<Dequeued> got(kWaiters);
  HANDLE threads[kWaiters];
  for (int i = 0; i < kWaiters; ++i) {
    threads[i] = StartThread([&, i] {
      ++started;
      got[i] = Dequeue(port, INFINITE);
      return 0u;
    });
    ASSERT_NE(nullptr, threads[i]);
  }
  while (started.load() < kWaiters) Sleep(1);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(kWaiters, threads, FALSE, kQuietMs)) << "no packet, no wake";
  OVERLAPPED blocks[kWaiters];
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(PostQueuedCompletionStatus(port, static_cast<DWORD>(i), 10 + i, &blocks[i]));
  }
  std::set<ULONG_PTR> keys;
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[i], kPromptMs));
    EXPECT_TRUE(got[i].ok);
    keys.insert(got[i].key);
    CloseHandle(threads[i]);
  }
  EXPECT_EQ(4u, keys.size()) << "every packet went to exactly one waiter";
  EXPECT_FALSE(Dequeue(port, 0).ok);
  CloseHandle(port);
}

TEST(CompletionPort, ClosingThePortWakesAWaiterWithAbandonedWait) {
  if (kestrum::test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine leaves a thread blocked on a port that is closed (Windows wakes it with 735)";
  }
  // The waiter must be blocked when the port closes; a waiter that came too late finds an
  // invalid handle instead, and the round is repeated with more time.
  for (DWORD settle = kQuietMs;; settle *= 2) {
    HANDLE port = NewPort();
    ASSERT_NE(nullptr, port);
    HANDLE entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Dequeued got;
    HANDLE waiter = StartThread([&] {
      SetEvent(entered);
      got = Dequeue(port, INFINITE);
      return 0u;
    });
    ASSERT_NE(nullptr, waiter);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, kPromptMs));
    Sleep(settle);
    ASSERT_TRUE(CloseHandle(port));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kPromptMs)) << "the waiter woke";
    CloseHandle(waiter);
    CloseHandle(entered);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(nullptr, got.overlapped);
    if (got.error == static_cast<DWORD>(ERROR_INVALID_HANDLE) && settle < 8 * kQuietMs) continue;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ABANDONED_WAIT_0), got.error) << "735";
    break;
  }
}

TEST(CompletionPort, ClosedOrBogusPortFailsWithInvalidHandle) {
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
  ASSERT_TRUE(CloseHandle(port));
  Dequeued d = Dequeue(port, 0);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), d.error);
  EXPECT_EQ(nullptr, d.overlapped);
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(CompletionPort, SocketBindsToOnePortWithOneKey) {
  SOCKET s = kestrum::test::BoundUdp();
  ASSERT_NE(INVALID_SOCKET, s);
  HANDLE as_handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(s));
  HANDLE port = NewPort();
  ASSERT_NE(nullptr, port);
  EXPECT_EQ(port, CreateIoCompletionPort(as_handle, port, 42, 0)) << "association returns the port";
  HANDLE other = NewPort();
  EXPECT_EQ(nullptr, CreateIoCompletionPort(as_handle, other, 43, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << "one port per socket";
  EXPECT_EQ(nullptr, CreateIoCompletionPort(INVALID_HANDLE_VALUE, port, 0, 0))
      << "no handle to associate with an existing port";
#if !defined(_WIN32)
  HANDLE bound_port = nullptr;
  ULONG_PTR key = 0;
  ASSERT_TRUE(kestrum::platform::FindCompletionBinding(s, &bound_port, &key));
  EXPECT_EQ(port, bound_port);
  EXPECT_EQ(ULONG_PTR{42}, key);
#endif
  closesocket(s);
#if !defined(_WIN32)
  EXPECT_FALSE(kestrum::platform::FindCompletionBinding(s, nullptr, nullptr)) << "closesocket forgets it";
#endif
  // A new port made around a fresh socket.
  SOCKET t = kestrum::test::BoundUdp();
  ASSERT_NE(INVALID_SOCKET, t);
  HANDLE own = CreateIoCompletionPort(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t)), nullptr, 5, 1);
  EXPECT_NE(nullptr, own);
  EXPECT_NE(port, own);
  closesocket(t);
  CloseHandle(own);
  CloseHandle(other);
  CloseHandle(port);
}

TEST(CompletionPort, ClosedHandleCannotBeAssociated) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  HANDLE port = NewPort();
  EXPECT_EQ(nullptr, CreateIoCompletionPort(event, port, 1, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(port);
}

TEST(SystemInfo, ReportsProcessorsAndMemoryGeometry) {
  SYSTEM_INFO info;
  std::memset(&info, 0xAB, sizeof info);
  GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_LE(info.dwNumberOfProcessors, 4096u);
  EXPECT_GE(info.dwPageSize, 4096u);
  EXPECT_EQ(65536u, info.dwAllocationGranularity);
  EXPECT_NE(0u, info.dwActiveProcessorMask);
}

}  // namespace
