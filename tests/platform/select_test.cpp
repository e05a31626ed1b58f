// select with Winsock's fd_set: readiness per set, a failed connect in the except set only,
// the set macros, and socket values beyond the C library's 1024-descriptor limit.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace kestrum::test;

namespace {

timeval Millis(long ms) {
  timeval t;
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return t;
}

class Select : public TrackedSockets {};

TEST(FdSetMacros, AddOnceUpToSixtyFourRemoveKeepingOrder) {
  fd_set set;
  FD_ZERO(&set);
  EXPECT_EQ(0u, set.fd_count);
  FD_SET(7, &set);
  FD_SET(7, &set);
  FD_SET(9, &set);
  FD_SET(11, &set);
  EXPECT_EQ(3u, set.fd_count);
  EXPECT_TRUE(FD_ISSET(9, &set));
  FD_CLR(9, &set);
  EXPECT_FALSE(FD_ISSET(9, &set));
  ASSERT_EQ(2u, set.fd_count);
  EXPECT_EQ(7u, set.fd_array[0]);
  EXPECT_EQ(11u, set.fd_array[1]);
  for (SOCKET s = 100; s < 200; ++s) FD_SET(s, &set);
  EXPECT_EQ(static_cast<u_int>(FD_SETSIZE), set.fd_count);
  EXPECT_EQ(64, FD_SETSIZE);
}

TEST_F(Select, ReadableOnlyOnceDataArrivesAndCountsEachSet) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(server, &readable);
  timeval none = Millis(0);
  EXPECT_EQ(0, select(0, &readable, nullptr, nullptr, &none));
  EXPECT_EQ(0u, readable.fd_count);  // the set is rewritten to the ready sockets

  ASSERT_EQ(3, send(client, "abc", 3, 0));
  FD_SET(server, &readable);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(server, &writable);
  timeval bound = Millis(kPromptMs);
  EXPECT_EQ(2, select(0, &readable, &writable, nullptr, &bound));
  EXPECT_TRUE(FD_ISSET(server, &readable));
  EXPECT_TRUE(FD_ISSET(server, &writable));
}

TEST_F(Select, WaitsForDataSentLater) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
  HANDLE writer = StartThread([client] {
    Sleep(50);
    return static_cast<DWORD>(send(client, "x", 1, 0));
  });
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(server, &readable);
  EXPECT_EQ(1, select(0, &readable, nullptr, nullptr, nullptr));  // no time-out: waits
  EXPECT_TRUE(FD_ISSET(server, &readable));
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
}

TEST_F(Select, EndOfStreamIsReadable) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(server, &readable);
  timeval bound = Millis(kPromptMs);
  EXPECT_EQ(1, select(0, &readable, nullptr, nullptr, &bound));
  char byte;
  EXPECT_EQ(0, recv(server, &byte, 1, 0));
}

TEST_F(Select, PendingAcceptIsReadable) {
  SOCKET listener = Listener();
  sockaddr_in target = LocalName(listener);
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval bound = Millis(kPromptMs);
  EXPECT_EQ(1, select(0, &readable, nullptr, nullptr, &bound));
  EXPECT_NE(INVALID_SOCKET, Track(accept(listener, nullptr, nullptr)));
}

TEST_F(Select, NonBlockingConnectBecomesWritable) {
  SOCKET listener = Listener();
  sockaddr_in target = LocalName(listener);
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(client, FIONBIO, &on));
  const int result = connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (result != 0) {
    ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(client, &writable);
  FD_SET(client, &failed);
  timeval bound = Millis(kPromptMs);
  EXPECT_EQ(1, select(0, nullptr, &writable, &failed, &bound));
  EXPECT_TRUE(FD_ISSET(client, &writable));
  EXPECT_FALSE(FD_ISSET(client, &failed));
}

// Linux shows a refused connect as writable; Winsock puts it in the except set only, at once,
// and getsockopt(SO_ERROR) then tells why.
TEST_F(Select, RefusedConnectShowsInExceptSetNeverWritable) {
  sockaddr_in target = FreePort();
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(client, FIONBIO, &on));
  const int result = connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ASSERT_EQ(SOCKET_ERROR, result);
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(client, &writable);
  FD_SET(client, &failed);
  // A bound far beyond any refusal: a select that missed the failure would wait it out.
  timeval bound = Millis(60000);
  EXPECT_EQ(1, select(0, nullptr, &writable, &failed, &bound));
  EXPECT_FALSE(FD_ISSET(client, &writable));
  EXPECT_TRUE(FD_ISSET(client, &failed));
  int error = 0;
  int length = sizeof error;
  ASSERT_EQ(0, getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length));
  EXPECT_EQ(WSAECONNREFUSED, error);
}

TEST_F(Select, FreshStreamSocketIsNeitherReadableNorWritable) {
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(s, &readable);
  FD_SET(s, &writable);
  timeval shortWait = Millis(kQuietMs);
  EXPECT_EQ(0, select(0, &readable, &writable, nullptr, &shortWait));
}

TEST_F(Select, RefusesEmptySetsAndValuesThatAreNoSockets) {
  fd_set empty;
  FD_ZERO(&empty);
  timeval none = Millis(0);
  EXPECT_EQ(SOCKET_ERROR, select(0, &empty, nullptr, &empty, &none));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  fd_set* const none_at_all = nullptr;  // typed: a bare null would pick the C library's select
  EXPECT_EQ(SOCKET_ERROR, select(0, none_at_all, none_at_all, none_at_all, &none));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());

  SOCKET gone = socket(AF_INET, SOCK_STREAM, 0);
  closesocket(gone);
  fd_set stale;
  FD_ZERO(&stale);
  FD_SET(gone, &stale);
  EXPECT_EQ(SOCKET_ERROR, select(0, &stale, nullptr, nullptr, &none));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(Select, SocketValuesAbove1023Work) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows socket values are handles, not descriptors below a limit";
#else
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlim_t wanted = 1200;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max < wanted) GTEST_SKIP() << "the descriptor limit stays below " << wanted;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }
  // Fill the low descriptors so that the next sockets take values above 1023.
  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= 1030) break;
  }
  for (int i = 0; i < 8; ++i) close(fillers[fillers.size() - 1 - i]);  // room for the sockets
  SOCKET client, server;
  ConnectedPair(&client, &server);
  for (size_t i = 0; i + 8 < fillers.size(); ++i) close(fillers[i]);
  ASSERT_GT(server, 1023u);
  ASSERT_EQ(1, send(client, "z", 1, 0));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(server, &readable);
  timeval bound = Millis(kPromptMs);
  EXPECT_EQ(1, select(0, &readable, nullptr, nullptr, &bound));
  EXPECT_TRUE(FD_ISSET(server, &readable));
  if (limit.rlim_cur < wanted) setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace
