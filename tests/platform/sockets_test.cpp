// Socket calls report Windows error numbers and Winsock's datagram behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

class Sockets : public ::testing::Test {
 protected:
  void TearDown() override {
    for (SOCKET s : opened_) closesocket(s);
  }
  SOCKET Track(SOCKET s) {
    if (s != INVALID_SOCKET) opened_.push_back(s);
    return s;
  }
  std::vector<SOCKET> opened_;
};

TEST(Winsock, StartupReportsVersionTwoTwoAndCountsCleanups) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
  EXPECT_EQ(0, WSACleanup());
  // The test program's own start-up is still outstanding: sockets still work.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(INVALID_SOCKET, s);
  closesocket(s);
}

TEST_F(Sockets, WouldBlockIsTenThousandThirtyFive) {
  SOCKET s = Track(BoundUdp());
  ASSERT_NE(INVALID_SOCKET, s);
  u_long nonblocking = 1;
  ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &nonblocking));
  char buffer[16];
  EXPECT_EQ(SOCKET_ERROR, recv(s, buffer, sizeof buffer, 0));
  EXPECT_EQ(10035, WSAGetLastError());
}

TEST_F(Sockets, AddressInUseIsTenThousandFortyEight) {
  SOCKET first = Track(BoundUdp());
  ASSERT_NE(INVALID_SOCKET, first);
  sockaddr_in taken = LocalName(first);
  SOCKET second = Track(socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(SOCKET_ERROR, bind(second, reinterpret_cast<sockaddr*>(&taken), sizeof taken));
  EXPECT_EQ(10048, WSAGetLastError());
}

TEST_F(Sockets, BindsOnlyToAnAddressOfTheHost) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine binds a datagram socket to any address it is given";
  for (const char* address : {"239.1.2.3", "255.255.255.255", "192.0.2.1"}) {
    SOCKET s = Track(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in name = Loopback();
    name.sin_addr.s_addr = inet_addr(address);
    EXPECT_EQ(SOCKET_ERROR, bind(s, reinterpret_cast<sockaddr*>(&name), sizeof name)) << address;
    EXPECT_EQ(WSAEADDRNOTAVAIL, WSAGetLastError()) << address;
  }
}

TEST_F(Sockets, ConnectionRefusedIsTenThousandSixtyOne) {
  // A port that was free a moment ago has no listener.
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local));
  sockaddr_in target = LocalName(probe);
  closesocket(probe);

  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(10061, WSAGetLastError());
}

TEST_F(Sockets, CallsOnWhatIsNoSocketReportTenThousandThirtyEight) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, closesocket(s));
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  char byte = 0;
  EXPECT_EQ(SOCKET_ERROR, send(s, &byte, 1, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(Sockets, ReceiveFromGivesTheWholeSenderAddress) {
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  ASSERT_EQ(5, SendTo(sender, receiver, "hello"));
  char buffer[16];
  sockaddr_in from;
  int from_length = sizeof from;
  ASSERT_EQ(5, recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length));
  const sockaddr_in sender_name = LocalName(sender);
  EXPECT_EQ(AF_INET, from.sin_family);
  EXPECT_EQ(sender_name.sin_port, from.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
}

TEST_F(Sockets, ADatagramLongerThanTheBufferIsCutAndReportedAsMessageSize) {
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  ASSERT_EQ(10, SendTo(sender, receiver, "0123456789"));
  ASSERT_EQ(2, SendTo(sender, receiver, "ok"));
  char buffer[4];
  EXPECT_EQ(SOCKET_ERROR, recv(receiver, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
  EXPECT_EQ(2, recv(receiver, buffer, sizeof buffer, 0)) << "the rest of the cut datagram is gone";
}

TEST_F(Sockets, ScatterGatherSendAndReceive) {
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  char head[] = "head-", tail[] = "tail";
  WSABUF out[2] = {{5, head}, {4, tail}};
  sockaddr_in target = LocalName(receiver);
  DWORD sent = 0;
  ASSERT_EQ(0, WSASendTo(sender, out, 2, &sent, 0, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, nullptr));
  EXPECT_EQ(9u, sent);

  char first[3], second[16];
  WSABUF in[2] = {{3, first}, {sizeof second, second}};
  DWORD received = 0, flags = 0;
  sockaddr_in from;
  int from_length = sizeof from;
  ASSERT_EQ(0, WSARecvFrom(receiver, in, 2, &received, &flags, reinterpret_cast<sockaddr*>(&from), &from_length,
                           nullptr, nullptr));
  EXPECT_EQ(9u, received);
  EXPECT_EQ(0, std::memcmp(first, "hea", 3));
  EXPECT_EQ(0, std::memcmp(second, "d-tail", 6));
}

TEST_F(Sockets, ReceiveTimeOutIsReportedAsTimedOut) {
  SOCKET s = Track(BoundUdp());
  const DWORD timeout = 100;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout));
  char buffer[8];
  EXPECT_EQ(SOCKET_ERROR, recv(s, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
}

TEST_F(Sockets, OptionsUseTheWindowsNumbers) {
  SOCKET s = Track(BoundUdp());
  int value = 1;
  int length = sizeof value;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value));
  value = 0;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), &length));
  EXPECT_NE(0, value);
  value = 7;
  ASSERT_EQ(0, setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value), sizeof value));
  value = 0;
  length = sizeof value;
  ASSERT_EQ(0, getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&value), &length));
  EXPECT_EQ(7, value);
  value = 65536;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value), sizeof value));
  value = 0;
  length = sizeof value;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length));
  EXPECT_EQ(65536, value);
}

// How many 64-byte datagrams the receive-buffer case queues: 1000 where net.core.rmem_max leaves
// the kernel room for them at about 1 KiB each, else 200, which a fresh system's 208 KiB allows.
int SmallDatagramsToQueue() {
#if defined(_WIN32)
  return 1000;
#else
  FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
  long long rmemMax = 0;
  if (file != nullptr) {
    if (std::fscanf(file, "%lld", &rmemMax) != 1) rmemMax = 0;
    std::fclose(file);
  }
  return rmemMax >= (1 << 20) ? 1000 : 200;
#endif
}

// Windows counts a datagram socket's receive buffer in payload bytes: N x 64 bytes hold N
// datagrams of 64 bytes, however much more the system spends on each.
TEST_F(Sockets, ReceiveBufferHoldsItsSizeInSmallDatagrams) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine hands the size to Linux as it stands, which counts each datagram's kernel buffer";
  const int count = SmallDatagramsToQueue();
  constexpr int kDatagram = 64;
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  ASSERT_NE(INVALID_SOCKET, receiver);
  ASSERT_NE(INVALID_SOCKET, sender);
  int size = count * kDatagram;
  ASSERT_EQ(0, setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size));
  int reported = 0;
  int length = sizeof reported;
  ASSERT_EQ(0, getsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&reported), &length));
  EXPECT_EQ(size, reported);

  const sockaddr_in target = LocalName(receiver);
  char datagram[kDatagram] = {};
  for (int i = 0; i < count; ++i) {
    std::memcpy(datagram, &i, sizeof i);
    ASSERT_EQ(kDatagram, sendto(sender, datagram, kDatagram, 0, reinterpret_cast<const sockaddr*>(&target),
                                sizeof target));
  }
  // Each datagram that came is read once; stop when none has come for a second.
  u_long nonblocking = 1;
  ASSERT_EQ(0, ioctlsocket(receiver, FIONBIO, &nonblocking));
  std::vector<bool> seen(static_cast<size_t>(count), false);
  int received = 0;
  while (received < count) {
    char buffer[kDatagram + 1];
    const int got = recv(receiver, buffer, sizeof buffer, 0);
    if (got == kDatagram) {
      int number;
      std::memcpy(&number, buffer, sizeof number);
      ASSERT_TRUE(number >= 0 && number < count && !seen[static_cast<size_t>(number)]);
      seen[static_cast<size_t>(number)] = true;
      ++received;
      continue;
    }
    ASSERT_EQ(SOCKET_ERROR, got);
    ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(receiver, &readable);
    timeval wait = {1, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) break;
  }
  EXPECT_EQ(count, received) << "datagrams of " << kDatagram << " bytes held in a buffer of " << size;
}

TEST_F(Sockets, InterfaceListHasWindowsSizedRecordsIncludingLoopback) {
  SOCKET s = Track(socket(AF_INET, SOCK_DGRAM, 0));
  INTERFACE_INFO records[32];
  DWORD returned = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, records, sizeof records, &returned, nullptr, nullptr));
  ASSERT_EQ(76u, sizeof(INTERFACE_INFO));
  ASSERT_GT(returned, 0u);
  ASSERT_EQ(0u, returned % 76);
  bool loopback = false;
  for (DWORD i = 0; i < returned / 76; ++i) {
    if (records[i].iiAddress.AddressIn.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      loopback = true;
      EXPECT_TRUE(records[i].iiFlags & IFF_LOOPBACK);
      EXPECT_TRUE(records[i].iiFlags & IFF_UP);
    }
  }
  EXPECT_TRUE(loopback);

  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, records, 10, &returned, nullptr, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST_F(Sockets, ClosingASocketEndsABlockingReceiveOnAnotherThread) {
  SOCKET s = BoundUdp();
  ASSERT_NE(INVALID_SOCKET, s);
  HANDLE receiver = StartThread([s] {
    char buffer[8];
    return static_cast<DWORD>(recv(s, buffer, sizeof buffer, 0));
  });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(receiver, kQuietMs));
  closesocket(s);
  EXPECT_EQ(static_cast<DWORD>(SOCKET_ERROR), JoinThread(receiver));
}

TEST_F(Sockets, StreamConnectAcceptSendAndReceive) {
  SOCKET listener = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local));
  ASSERT_EQ(0, listen(listener, 4));
  sockaddr_in target = LocalName(listener);
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  SOCKET server = Track(accept(listener, nullptr, nullptr));
  ASSERT_NE(INVALID_SOCKET, server);
  ASSERT_EQ(6, send(client, "stream", 6, 0));
  char buffer[16];
  int total = 0;
  while (total < 6) {
    const int got = recv(server, buffer + total, sizeof buffer - total, 0);
    ASSERT_GT(got, 0);
    total += got;
  }
  EXPECT_EQ(0, std::memcmp(buffer, "stream", 6));
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0)) << "a graceful close reads as zero bytes";
}

}  // namespace
