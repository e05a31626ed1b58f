// select as Windows counts and fills its sets: each case states the Windows behaviour it checks,
// and passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

class SelectConformance : public TrackedSockets {
 protected:
  timeval Brief() { return {0, 250000}; }
};

// Windows: a socket listed twice in one set is counted, and left in the set, once.
TEST_F(SelectConformance, ASocketListedTwiceCountsOnce) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  fd_set writable;
  writable.fd_count = 2;
  writable.fd_array[0] = client;
  writable.fd_array[1] = client;
  timeval wait = Brief();
  EXPECT_EQ(1, select(0, nullptr, &writable, nullptr, &wait));
  EXPECT_EQ(1u, writable.fd_count);
  EXPECT_EQ(client, writable.fd_array[0]);
}

// Windows: one set passed as both read and write set holds, and counts, each ready socket once,
// whether it is ready in one role or in both.
TEST_F(SelectConformance, OneSetPassedTwiceCountsEachSocketOnce) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  fd_set both;
  FD_ZERO(&both);
  FD_SET(client, &both);
  timeval wait = Brief();
  EXPECT_EQ(1, select(0, &both, &both, nullptr, &wait)) << "writable only";
  EXPECT_TRUE(FD_ISSET(client, &both));

  ASSERT_EQ(4, send(client, "test", 4, 0));
  FD_ZERO(&both);
  FD_SET(client, &both);
  FD_SET(server, &both);
  wait = Brief();
  EXPECT_EQ(2, select(0, &both, &both, nullptr, &wait)) << "the server readable and writable";
  EXPECT_EQ(2u, both.fd_count);

  // Separate sets count a socket ready in both roles once in each.
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(server, &readable);
  FD_SET(server, &writable);
  wait = Brief();
  EXPECT_EQ(2, select(0, &readable, &writable, nullptr, &wait));
}

// Windows: urgent data is in the except set; on a socket with SO_OOBINLINE it is normal data
// instead: the socket is readable, not excepted, recv(MSG_OOB) is WSAEINVAL and recv reads it.
TEST_F(SelectConformance, UrgentDataReadInlineIsNoException) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  ASSERT_EQ(1, send(client, "A", 1, MSG_OOB));
  fd_set readable, excepted;
  FD_ZERO(&readable);
  FD_ZERO(&excepted);
  FD_SET(server, &readable);
  FD_SET(server, &excepted);
  timeval wait = {10, 0};
  ASSERT_EQ(1, select(0, &readable, nullptr, &excepted, &wait));
  EXPECT_TRUE(FD_ISSET(server, &excepted));
  char byte = 0;
  ASSERT_EQ(1, recv(server, &byte, 1, MSG_OOB));
  EXPECT_EQ('A', byte);

  SOCKET inline_client, inline_server;
  ConnectedPair(&inline_client, &inline_server);
  client = inline_client;
  server = inline_server;
  const int on = 1;
  ASSERT_EQ(0, setsockopt(server, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on));
  ASSERT_EQ(1, send(client, "B", 1, MSG_OOB));
  FD_ZERO(&readable);
  FD_ZERO(&excepted);
  FD_SET(server, &readable);
  FD_SET(server, &excepted);
  wait = {10, 0};
  ASSERT_EQ(1, select(0, &readable, nullptr, &excepted, &wait));
  EXPECT_TRUE(FD_ISSET(server, &readable));
  EXPECT_FALSE(FD_ISSET(server, &excepted));
  EXPECT_EQ(SOCKET_ERROR, recv(server, &byte, 1, MSG_OOB));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  ASSERT_EQ(1, recv(server, &byte, 1, 0));
  EXPECT_EQ('B', byte);
}

// Windows: a blocking connect that was refused leaves the socket in the except set (and its
// SO_ERROR reads 0).
TEST_F(SelectConformance, ARefusedBlockingConnectLeavesTheSocketInTheExceptSet) {
  SOCKET probe = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local));
  sockaddr_in target = LocalName(probe);
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_EQ(SOCKET_ERROR, connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WSAECONNREFUSED, WSAGetLastError());
  fd_set readable, writable, excepted;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&excepted);
  FD_SET(s, &readable);
  FD_SET(s, &writable);
  FD_SET(s, &excepted);
  timeval wait = {0, 0};
  EXPECT_EQ(1, select(0, &readable, &writable, &excepted, &wait));
  EXPECT_TRUE(FD_ISSET(s, &excepted));
  if (RunningUnderWine()) GTEST_SKIP() << "Wine keeps the refusal in SO_ERROR (todo_wine in its own test)";
  int error = -1;
  int length = sizeof error;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length));
  EXPECT_EQ(0, error);
}

}  // namespace
