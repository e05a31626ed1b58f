// The socket calls as Windows answers them: start-up, creation, listen, connect, shutdown,
// SO_ERROR, receives on a stream and inet_addr's texts. Each case states the Windows behaviour it checks, and passes
// on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

struct StartupCase {
  WORD requested;
  int result;
  WORD answered;
};

class StartupConformance : public ::testing::TestWithParam<StartupCase> {};

// Windows: 1.x is answered as 1.0 or 1.1, 2.x up to 2.2 and anything higher as 2.2, 0.x is
// refused with WSAVERNOTSUPPORTED; the fields are filled either way, and only 1.x gets the
// socket and datagram limits.
TEST_P(StartupConformance, AnswersTheVersionAndFillsTheFields) {
  const StartupCase& c = GetParam();
  WSADATA data;
  std::memset(&data, 0xcc, sizeof data);
  const int result = WSAStartup(c.requested, &data);
  EXPECT_EQ(c.result, result);
  if (result == 0) WSACleanup();
  EXPECT_EQ(c.answered, data.wVersion);
  EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
  EXPECT_STREQ("WinSock 2.0", data.szDescription);
  EXPECT_STREQ("Running", data.szSystemStatus);
  const bool one = LOBYTE(c.requested) == 1;
  EXPECT_EQ(one ? 32767 : 0, data.iMaxSockets);
  EXPECT_EQ(one ? 65467 : 0, data.iMaxUdpDg);
}

INSTANTIATE_TEST_SUITE_P(Versions, StartupConformance,
                         ::testing::Values(StartupCase{MAKEWORD(0, 0), WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
                                           StartupCase{MAKEWORD(0, 1), WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
                                           StartupCase{MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
                                           StartupCase{MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
                                           StartupCase{MAKEWORD(1, 2), 0, MAKEWORD(1, 1)},
                                           StartupCase{MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
                                           StartupCase{MAKEWORD(2, 1), 0, MAKEWORD(2, 1)},
                                           StartupCase{MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
                                           StartupCase{MAKEWORD(2, 3), 0, MAKEWORD(2, 2)},
                                           StartupCase{MAKEWORD(3, 0), 0, MAKEWORD(2, 2)}));

class SocketCallsConformance : public TrackedSockets {
 protected:
  int TypeOf(SOCKET s) {
    int type = -1;
    int length = sizeof type;
    EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length));
    return type;
  }
  // A local address nothing listens on.
  sockaddr_in Refusing() {
    SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = Loopback();
    EXPECT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local));
    sockaddr_in name = LocalName(probe);
    closesocket(probe);
    return name;
  }
};

struct CreationCase {
  int family;
  int type;
  int protocol;
  int error;        // 0: the socket is made
  int made_type;    // its SO_TYPE then
  bool wine_differs = false;  // Wine 8 judges the protocol before the family
};

const CreationCase kCreation[] = {
    {0xdead, SOCK_STREAM, IPPROTO_TCP, WSAEAFNOSUPPORT, 0},
    {AF_INET, 0xdead, IPPROTO_TCP, WSAESOCKTNOSUPPORT, 0},
    {AF_INET, SOCK_STREAM, 0xdead, WSAEPROTONOSUPPORT, 0},
    {0xdead, 0xdead, IPPROTO_TCP, WSAESOCKTNOSUPPORT, 0},
    {0xdead, SOCK_STREAM, 0xdead, WSAEAFNOSUPPORT, 0, true},
    {AF_INET, 0xdead, 0xdead, WSAESOCKTNOSUPPORT, 0},
    {0xdead, SOCK_STREAM, IPPROTO_UDP, WSAEAFNOSUPPORT, 0},
    {AF_INET, SOCK_STREAM, 0, 0, SOCK_STREAM},
    {AF_INET, SOCK_DGRAM, 0, 0, SOCK_DGRAM},
    {AF_INET, 0, IPPROTO_TCP, 0, SOCK_STREAM},
    {AF_INET, 0, IPPROTO_UDP, 0, SOCK_DGRAM},
    {AF_INET, 0, 0xdead, WSAEPROTONOSUPPORT, 0},
    {AF_INET, 0, 0, 0, SOCK_STREAM},
    {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT, 0},
    {AF_INET, SOCK_DGRAM, IPPROTO_TCP, WSAEPROTONOSUPPORT, 0},
    {AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0, SOCK_STREAM},
    {AF_UNSPEC, SOCK_STREAM, 0xdead, WSAEPROTONOSUPPORT, 0},
    {AF_UNSPEC, 0xdead, IPPROTO_UDP, WSAESOCKTNOSUPPORT, 0},
    {AF_UNSPEC, SOCK_STREAM, 0, WSAEINVAL, 0},
    {AF_UNSPEC, 0xdead, 0, WSAEINVAL, 0},
    {AF_UNSPEC, 0, IPPROTO_UDP, 0, SOCK_DGRAM},
    {AF_UNSPEC, 0, 0, WSAEINVAL, 0},
};

class SocketCreationConformance : public SocketCallsConformance,
                                  public ::testing::WithParamInterface<CreationCase> {};

// Windows: socket judges the family, type and protocol in its own order; type 0 takes the type
// the protocol names (a stream when none is named); the last error is 0 on success.
TEST_P(SocketCreationConformance, MakesOrRefusesTheSocket) {
  const CreationCase& c = GetParam();
  if (c.wine_differs && RunningUnderWine()) GTEST_SKIP() << "Wine 8 judges the protocol before the family";
  WSASetLastError(12345);
  const SOCKET s = Track(socket(c.family, c.type, c.protocol));
  EXPECT_EQ(c.error, WSAGetLastError());
  if (c.error != 0) {
    EXPECT_EQ(INVALID_SOCKET, s);
    return;
  }
  ASSERT_NE(INVALID_SOCKET, s);
  EXPECT_EQ(c.made_type, TypeOf(s));
}

INSTANTIATE_TEST_SUITE_P(Arguments, SocketCreationConformance, ::testing::ValuesIn(kCreation));

// Windows: listen on an unbound socket fails with WSAEINVAL, whatever the backlog; bound, it
// succeeds again and again, and SO_ACCEPTCONN says so.
TEST_F(SocketCallsConformance, ListenNeedsABoundSocket) {
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
  for (const int backlog : {-2, 1, 5}) {
    EXPECT_EQ(SOCKET_ERROR, listen(s, backlog));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError()) << "backlog " << backlog;
  }
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
  int accepting = 0xdead;
  int length = sizeof accepting;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting), &length));
  EXPECT_EQ(0, accepting);
  EXPECT_EQ(0, listen(s, 0));
  EXPECT_EQ(0, listen(s, 5));
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting), &length));
  EXPECT_EQ(1, accepting);
}

// Windows: connect on a listening socket fails with WSAEINVAL.
TEST_F(SocketCallsConformance, ConnectOnAListenerIsInvalid) {
  SOCKET listener = Listener();
  SOCKET other = Listener();
  sockaddr_in target = LocalName(other);
  EXPECT_EQ(SOCKET_ERROR, connect(listener, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

// Windows: shutdown is refused (WSAENOTCONN) on an unconnected or listening stream socket.
TEST_F(SocketCallsConformance, ShutdownNeedsAConnection) {
  SOCKET fresh = Track(socket(AF_INET, SOCK_STREAM, 0));
  SOCKET listener = Listener();
  for (SOCKET s : {fresh, listener}) {
    for (const int how : {SD_SEND, SD_RECEIVE}) {
      EXPECT_EQ(SOCKET_ERROR, shutdown(s, how));
      EXPECT_EQ(WSAENOTCONN, WSAGetLastError()) << "how " << how;
    }
  }
}

// Windows keeps the shutdown state itself: a send after SD_SEND and a receive after SD_RECEIVE
// fail with WSAESHUTDOWN, a second shutdown of a direction succeeds, the other direction works
// on, and an unknown `how` is WSAEINVAL.
TEST_F(SocketCallsConformance, ShutdownStateIsKeptPerDirection) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  char buffer[8];
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(SOCKET_ERROR, send(client, "test", 5, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0));
  EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0));

  ASSERT_EQ(0, shutdown(server, SD_RECEIVE));
  EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_EQ(5, send(server, "test", 5, 0));
  EXPECT_EQ(5, recv(client, buffer, sizeof buffer, 0));

  ASSERT_EQ(0, shutdown(client, SD_RECEIVE));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SOCKET_ERROR, recv(client, buffer, sizeof buffer, 0));
    EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  }
  ASSERT_EQ(0, shutdown(server, SD_SEND));
  EXPECT_EQ(SOCKET_ERROR, send(server, "test", 5, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());

  sockaddr_in peer = LocalName(server);
  EXPECT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, shutdown(client, 0x1234));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

// Windows: shutdown(SD_BOTH) ends both directions.
TEST_F(SocketCallsConformance, ShutdownBothEndsSendingAndReceiving) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  char buffer[8];
  ASSERT_EQ(0, shutdown(client, SD_BOTH));
  EXPECT_EQ(SOCKET_ERROR, recv(client, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, send(client, "test", 5, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0));
}

// Windows: a datagram socket takes shutdown too, unconnected: no receive after SD_RECEIVE, no
// send after SD_SEND (which may be repeated).
TEST_F(SocketCallsConformance, ShutdownOfADatagramSocket) {
  SOCKET server = Track(BoundUdp());
  SOCKET client = Track(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  u_long nonblocking = 1;
  ASSERT_EQ(0, ioctlsocket(server, FIONBIO, &nonblocking));
  char buffer[8];
  ASSERT_EQ(0, shutdown(server, SD_RECEIVE));
  EXPECT_EQ(SOCKET_ERROR, recvfrom(server, buffer, sizeof buffer, 0, nullptr, nullptr));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  sockaddr_in target = LocalName(server);
  EXPECT_EQ(5, sendto(client, "test", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(SOCKET_ERROR, sendto(client, "test", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
}

// Windows: the error of a refused non-blocking connect is given by SO_ERROR, read after read, and
// a new attempt does not clear it.
TEST_F(SocketCallsConformance, SoErrorKeepsTheErrorOfAFailedConnect) {
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  u_long nonblocking = 1;
  ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &nonblocking));
  sockaddr_in target = Refusing();
  ASSERT_EQ(SOCKET_ERROR, connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval wait = {10, 0};
  ASSERT_EQ(1, select(0, nullptr, nullptr, &failed, &wait));
  for (int i = 0; i < 2; ++i) {
    int error = 0;
    int length = sizeof error;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length));
    EXPECT_EQ(WSAECONNREFUSED, error) << "read " << i;
  }
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8 answers a new attempt with Linux's WSAECONNABORTED (its own test runs this only "
                    "interactively)";
  }
  EXPECT_EQ(SOCKET_ERROR, connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  int error = 0;
  int length = sizeof error;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length));
  EXPECT_EQ(WSAECONNREFUSED, error);
}

// Windows: a send without an address on a datagram socket with no peer, bound or not, fails with
// WSAEINVAL.
TEST_F(SocketCallsConformance, SendOnAnUnconnectedDatagramSocketIsInvalid) {
  SOCKET bound = Track(BoundUdp());
  SOCKET fresh = Track(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  char data[] = "ab";
  WSABUF slot = {2, data};
  DWORD sent = 0;
  for (SOCKET s : {bound, fresh}) {
    EXPECT_EQ(SOCKET_ERROR, send(s, "test", 4, 0));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSASend(s, &slot, 1, &sent, 0, nullptr, nullptr));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  }
}

// Windows: recvfrom on a stream socket leaves the address and its length alone, however short.
TEST_F(SocketCallsConformance, RecvfromOnAStreamIgnoresTheAddress) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  ASSERT_EQ(2, send(client, "ab", 2, 0));
  sockaddr_in from;
  std::memset(&from, 0xcc, sizeof from);
  int length = 1;
  char buffer[4];
  EXPECT_EQ(2, recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length));
  EXPECT_EQ(1, length);
  EXPECT_EQ(0xccccccccu, static_cast<uint32_t>(from.sin_addr.s_addr));
}

struct AddressText {
  const char* text;
  u_long value;  // as inet_addr returns it on a little-endian machine: the first byte lowest
};

// Windows: inet_addr takes one to four parts (the last fills what is left), each decimal, octal
// after a 0 or hexadecimal after 0x with at least one digit; anything after the parts must begin
// with white space; leading white space is refused, yet a text of one space is 0. Only a null
// text sets the last error (WSAEFAULT).
TEST(InetAddrConformance, ParsesTheTextsAsWindowsDoes) {
  const AddressText cases[] = {
      {"1.2.3.4", 0x04030201},       {"1 2 3 4", 0x01000000},        {"1.2.3. 4", 0xffffffff},
      {"1.2.3 .4", 0x03000201},      {"1.2.3 \xfe\xff", 0x03000201}, {"3.4.5.6.7", 0xffffffff},
      {"3.4.5.6. 7", 0xffffffff},    {"3.4.5.6  7", 0x06050403},     {" 3.4.5.6", 0xffffffff},
      {"\t3.4.5.6", 0xffffffff},     {"3.4.5.6 ", 0x06050403},       {"3.4.5.6  ", 0x06050403},
      {"3. 4.5.6", 0xffffffff},      {"3 .4.5.6", 0x03000000},       {"1.2.3", 0x03000201},
      {".1.2.3", 0xffffffff},        {"0.0.0.0", 0x00000000},        {"", 0xffffffff},
      {" 0", 0xffffffff},            {"0xa1a2b3b4 ", 0xb4b3a2a1},    {".", 0xffffffff},
      {" ", 0x00000000},             {"\t", 0xffffffff},             {"  ", 0xffffffff},
      {"127.127.127.255", 0xff7f7f7f}, {"127.127.127.255:123", 0xffffffff},
      {"127.127.127.256", 0xffffffff}, {"a", 0xffffffff},            {"1.2.3.0xaA", 0xaa030201},
      {"1.1.1.0x", 0xffffffff},      {"1.2.3.010", 0x08030201},      {"1.2.3.00", 0x00030201},
      {"1.2.3.0a", 0xffffffff},      {"1.1.1.0o10", 0xffffffff},     {"1.1.1.0b10", 0xffffffff},
      {"1.1.1.-2", 0xffffffff},      {"1", 0x01000000},              {"1.2", 0x02000001},
      {"203569230", 0x4e38220c},     {"[0.1.2.3]", 0xffffffff},      {"0x00010203", 0x03020100},
      {"0x2134", 0x34210000},        {"1234BEEF", 0xffffffff},       {"017700000001", 0x0100007f},
      {"0777", 0xff010000},          {"2607:f0d0:1002:51::4", 0xffffffff},
      {"::177.32.45.20", 0xffffffff}, {"::1/128", 0xffffffff},       {"::1", 0xffffffff},
      {":1", 0xffffffff},
  };
  WSASetLastError(0x1234);
  EXPECT_EQ(0xffffffffu, static_cast<uint32_t>(inet_addr(nullptr)));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  for (const AddressText& c : cases) {
    WSASetLastError(0x1234);
    EXPECT_EQ(c.value, static_cast<uint32_t>(inet_addr(c.text))) << '"' << c.text << '"';
    EXPECT_EQ(0x1234, WSAGetLastError()) << '"' << c.text << '"';
  }
  // After "1.2.3" only white space (the C locale's) lets the parts stand.
  for (int c = 1; c < 256; ++c) {
    if (c >= '0' && c <= '9') continue;
    const char text[] = {'1', '.', '2', '.', '3', static_cast<char>(c), '\0'};
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    EXPECT_EQ(space ? 0x03000201u : 0xffffffffu, static_cast<uint32_t>(inet_addr(text))) << c;
  }
}

}  // namespace
