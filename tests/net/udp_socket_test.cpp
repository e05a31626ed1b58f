// CUDPSocket on loopback: lifecycle, refusals of a closed socket, datagrams and options.
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/net/net_test_support.h"

namespace {

using kestrum::nettest::Addr;
using kestrum::nettest::BoundPort;
using kestrum::nettest::LoopbackEndpoint;
using kestrum::nettest::SendText;
using kestrum::nettest::UdpSocketView;
using kestrum::nettest::WinsockTest;

class UdpSocket : public WinsockTest {};

// The handle as the interface reports it: an unsigned int, all bits set while closed.
const unsigned int kNoSocket = static_cast<unsigned int>(INVALID_SOCKET);

// True while the handle names an open socket.
bool IsOpenSocket(unsigned int handle) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(handle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

std::string ReceiveText(CUDPSocket& socket, CIpAddress* from = nullptr) {
  char buffer[512];
  unsigned long received = 0;
  CIpAddress sender;
  if (!socket.Receive(buffer, sizeof buffer, received, sender)) return "<error>";
  if (from != nullptr) *from = sender;
  return std::string(buffer, received);
}

TEST_F(UdpSocket, CreateOnAnOpenSocketFailsAndKeepsIt) {
  LoopbackEndpoint a;
  ASSERT_TRUE(a.Open());
  const unsigned int handle = a.socket.GetHandle();
  EXPECT_EQ(0, a.socket.Create(CIpAddress("127.0.0.1", 0)));
  EXPECT_EQ(a.socket.GetHandle(), handle);
  EXPECT_EQ(BoundPort(a.socket), a.address.GetPort());

  LoopbackEndpoint b;
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(SendText(b.socket, "still bound", a.address));
  EXPECT_EQ(ReceiveText(a.socket), "still bound");
}

TEST_F(UdpSocket, FailedCreateLeavesTheObjectClosedWithTheReason) {
  // An address of another family cannot be bound; the reason is the one bind itself gives.
  sockaddr_in raw = {};
  raw.sin_family = 7;
  const CIpAddress foreign(raw);
  const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(probe, INVALID_SOCKET);
  ASSERT_EQ(SOCKET_ERROR, bind(probe, reinterpret_cast<const sockaddr*>(&raw), sizeof raw));
  const int reason = WSAGetLastError();
  EXPECT_NE(reason, 0);
  closesocket(probe);

  UdpSocketView socket;
  EXPECT_EQ(0, socket.Create(foreign));
  EXPECT_EQ(WSAGetLastError(), reason);
  EXPECT_EQ(socket.GetHandle(), kNoSocket);
  CIpAddress local("1.1.1.1", 1);
  socket.GetLocalInterface(local);
  EXPECT_EQ(local.GetIpAddress(), INADDR_ANY);

  const CIpAddress loopback("127.0.0.1", 0);
  ASSERT_EQ(1, socket.Create(loopback));
  EXPECT_NE(socket.GetHandle(), kNoSocket);
  EXPECT_EQ(static_cast<unsigned int>(socket), socket.GetHandle());
  socket.GetLocalInterface(local);
  EXPECT_EQ(local.GetIpAddress(), Addr("127.0.0.1"));
  EXPECT_EQ(1, socket.Destroy());
  EXPECT_EQ(0, socket.Destroy());
}

// Every operation of a closed socket fails without calling the platform and without touching
// its outputs.
struct ClosedCase {
  const char* name;
  std::function<int(CUDPSocket&)> call;
};

class UdpSocketClosed : public WinsockTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(UdpSocketClosed, RefusesWithoutAPlatformCall) {
  for (const bool wasOpen : {false, true}) {
    CUDPSocket socket;
    if (wasOpen) {
      ASSERT_EQ(1, socket.Create(CIpAddress("127.0.0.1", 0)));
      ASSERT_EQ(1, socket.Destroy());
    }
    WSASetLastError(12345);
    EXPECT_EQ(0, GetParam().call(socket)) << (wasOpen ? "after Destroy" : "never opened");
    EXPECT_EQ(WSAGetLastError(), 12345);
  }
}

constexpr unsigned long kUntouched = 0xA5A5;
constexpr int kUntouchedInt = -77;

int WithIntOut(const std::function<int(int&)>& call) {
  int value = kUntouchedInt;
  const int result = call(value);
  EXPECT_EQ(value, kUntouchedInt);
  return result;
}

int WithCountOut(const std::function<int(unsigned long&)>& call) {
  unsigned long count = kUntouched;
  const int result = call(count);
  EXPECT_EQ(count, kUntouched);
  return result;
}

const CIpAddress kSomewhere("127.0.0.1", 9);
char g_buffer[16];
WSABUF g_wsaBuffer = {sizeof g_buffer, g_buffer};

INSTANTIATE_TEST_SUITE_P(
    Table, UdpSocketClosed,
    ::testing::Values(
        ClosedCase{"Destroy", [](CUDPSocket& s) { return s.Destroy(); }},
        ClosedCase{"JoinWithInterface",
                   [](CUDPSocket& s) {
                     return s.JoinMulticastGroup(CIpAddress("239.1.1.1", 0), kSomewhere);
                   }},
        ClosedCase{"Join",
                   [](CUDPSocket& s) { return s.JoinMulticastGroup(CIpAddress("239.1.1.1", 0)); }},
        ClosedCase{"Leave", [](CUDPSocket& s) { return s.LeaveMulticastGroup(); }},
        ClosedCase{"EnableBroadcast", [](CUDPSocket& s) { return s.EnableBroadcast(); }},
        ClosedCase{"DisableBroadcast", [](CUDPSocket& s) { return s.DisableBroadcast(); }},
        ClosedCase{"GetTTL",
                   [](CUDPSocket& s) { return WithIntOut([&](int& v) { return s.GetTTL(v); }); }},
        ClosedCase{"SetTTL", [](CUDPSocket& s) { return s.SetTTL(4); }},
        ClosedCase{
            "GetLoopback",
            [](CUDPSocket& s) { return WithIntOut([&](int& v) { return s.GetLoopback(v); }); }},
        ClosedCase{"SetLoopback", [](CUDPSocket& s) { return s.SetLoopback(0); }},
        ClosedCase{"GetSendBufferSize",
                   [](CUDPSocket& s) {
                     return WithIntOut([&](int& v) { return s.GetSendBufferSize(v); });
                   }},
        ClosedCase{"SetSendBufferSize", [](CUDPSocket& s) { return s.SetSendBufferSize(8192); }},
        ClosedCase{"GetRecvBufferSize",
                   [](CUDPSocket& s) {
                     return WithIntOut([&](int& v) { return s.GetRecvBufferSize(v); });
                   }},
        ClosedCase{"SetRecvBufferSize", [](CUDPSocket& s) { return s.SetRecvBufferSize(8192); }},
        ClosedCase{"Send",
                   [](CUDPSocket& s) {
                     return WithCountOut(
                         [&](unsigned long& n) { return s.Send("x", 1, n, kSomewhere); });
                   }},
        ClosedCase{"Receive",
                   [](CUDPSocket& s) {
                     CIpAddress from;
                     return WithCountOut([&](unsigned long& n) {
                       return s.Receive(g_buffer, sizeof g_buffer, n, from);
                     });
                   }},
        ClosedCase{"SendEx",
                   [](CUDPSocket& s) {
                     return WithCountOut([&](unsigned long& n) {
                       return s.SendEx(&g_wsaBuffer, 1, n, kSomewhere);
                     });
                   }},
        ClosedCase{"ReceiveEx",
                   [](CUDPSocket& s) {
                     CIpAddress from;
                     return WithCountOut(
                         [&](unsigned long& n) { return s.ReceiveEx(&g_wsaBuffer, 1, n, from); });
                   }}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

TEST_F(UdpSocket, ReceiveReportsTheWholeSenderAddress) {
  LoopbackEndpoint a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  unsigned long sent = 0;
  ASSERT_EQ(1, a.socket.Send("hello", 5, sent, b.address));
  EXPECT_EQ(sent, 5u);

  CIpAddress from;
  EXPECT_EQ(ReceiveText(b.socket, &from), "hello");
  const sockaddr_in& raw = from;
  EXPECT_EQ(raw.sin_family, AF_INET);
  EXPECT_EQ(from.GetIpAddress(), Addr("127.0.0.1"));
  EXPECT_EQ(raw.sin_port, htons(a.address.GetPort()));
}

TEST_F(UdpSocket, ScatterAndGatherKeepDatagramBoundaries) {
  LoopbackEndpoint a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());

  char p1[] = "ab", p2[] = "cde", p3[] = "f";
  WSABUF gather[] = {{2, p1}, {3, p2}, {1, p3}};
  unsigned long sent = 0;
  ASSERT_EQ(1, a.socket.SendEx(gather, 3, sent, b.address));
  EXPECT_EQ(sent, 6u);
  EXPECT_EQ(ReceiveText(b.socket), "abcdef");

  ASSERT_TRUE(SendText(a.socket, "0123456789", b.address));
  char head[4], tail[6];
  WSABUF scatter[] = {{sizeof head, head}, {sizeof tail, tail}};
  unsigned long received = 0;
  CIpAddress from;
  ASSERT_EQ(1, b.socket.ReceiveEx(scatter, 2, received, from));
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(std::string(head, 4), "0123");
  EXPECT_EQ(std::string(tail, 6), "456789");
  EXPECT_EQ(from.GetPort(), a.address.GetPort());
}

TEST_F(UdpSocket, ReceiveIntoATooSmallBufferIsAFailure) {
  LoopbackEndpoint a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(SendText(a.socket, "0123456789", b.address));
  char small[4];
  unsigned long received = kUntouched;
  CIpAddress from;
  EXPECT_EQ(0, b.socket.Receive(small, sizeof small, received, from));
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(received, kUntouched);
}

TEST_F(UdpSocket, OptionsReadBackWhatWasSet) {
  LoopbackEndpoint a;
  ASSERT_TRUE(a.Open());
  int value = 0;
  EXPECT_EQ(1, a.socket.SetTTL(7));
  EXPECT_EQ(1, a.socket.GetTTL(value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(1, a.socket.SetLoopback(0));
  EXPECT_EQ(1, a.socket.GetLoopback(value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(1, a.socket.SetLoopback(1));
  EXPECT_EQ(1, a.socket.GetLoopback(value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(1, a.socket.SetSendBufferSize(96 * 1024));
  EXPECT_EQ(1, a.socket.GetSendBufferSize(value));
  EXPECT_GE(value, 96 * 1024);
  EXPECT_EQ(1, a.socket.SetRecvBufferSize(160 * 1024));
  EXPECT_EQ(1, a.socket.GetRecvBufferSize(value));
  EXPECT_GE(value, 160 * 1024);

  int length = sizeof value;
  EXPECT_EQ(1, a.socket.EnableBroadcast());
  ASSERT_EQ(0, getsockopt(a.socket.GetHandle(), SOL_SOCKET, SO_BROADCAST,
                          reinterpret_cast<char*>(&value), &length));
  EXPECT_NE(value, 0);
  EXPECT_EQ(1, a.socket.DisableBroadcast());
  ASSERT_EQ(0, getsockopt(a.socket.GetHandle(), SOL_SOCKET, SO_BROADCAST,
                          reinterpret_cast<char*>(&value), &length));
  EXPECT_EQ(value, 0);
}

TEST_F(UdpSocket, GroupChecksComeBeforeAnyPlatformCall) {
  UdpSocketView socket;
  ASSERT_EQ(1, socket.Create(CIpAddress("127.0.0.1", 0)));

  // Nothing joined yet: the stored group is 0.0.0.0, which is no group.
  WSASetLastError(12345);
  EXPECT_EQ(0, socket.LeaveMulticastGroup());
  // Not class D: refused, nothing stored.
  EXPECT_EQ(0, socket.JoinMulticastGroup(CIpAddress("192.168.1.1", 0), CIpAddress("127.0.0.1", 0)));
  EXPECT_EQ(WSAGetLastError(), 12345);
  EXPECT_EQ(socket.Group().GetIpAddress(), INADDR_ANY);
  EXPECT_EQ(socket.Interface().GetIpAddress(), INADDR_ANY);
}

class UdpSocketCopies : public WinsockTest {};

TEST_F(UdpSocketCopies, ShareTheHandleAndTheLastHolderClosesIt) {
  LoopbackEndpoint peer;
  ASSERT_TRUE(peer.Open());
  UdpSocketView original;
  ASSERT_EQ(1, original.Create(CIpAddress("127.0.0.1", 0)));
  const unsigned int handle = original.GetHandle();
  {
    UdpSocketView copy(original);
    EXPECT_EQ(copy.GetHandle(), handle);
    CIpAddress local;
    copy.GetLocalInterface(local);
    EXPECT_EQ(local.GetIpAddress(), Addr("127.0.0.1"));
    EXPECT_EQ(copy.Group().GetIpAddress(), INADDR_ANY);
    EXPECT_EQ(1, copy.Destroy());
    EXPECT_EQ(copy.GetHandle(), kNoSocket);
  }
  ASSERT_TRUE(IsOpenSocket(handle));
  ASSERT_TRUE(SendText(original, "after the copy", peer.address));
  EXPECT_EQ(ReceiveText(peer.socket), "after the copy");

  // The original goes first; the copy keeps the socket open until it goes too.
  auto* copy = new CUDPSocket(original);
  original.Destroy();
  EXPECT_TRUE(IsOpenSocket(handle));
  EXPECT_TRUE(SendText(*copy, "from the copy", peer.address));
  EXPECT_EQ(ReceiveText(peer.socket), "from the copy");
  delete copy;
  EXPECT_FALSE(IsOpenSocket(handle));
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(UdpSocketCopies, AssignmentLetsGoOfTheOldSocket) {
  CUDPSocket source, target;
  ASSERT_EQ(1, source.Create(CIpAddress("127.0.0.1", 0)));
  ASSERT_EQ(1, target.Create(CIpAddress("127.0.0.1", 0)));
  const unsigned int old = target.GetHandle();
  target = source;
  EXPECT_FALSE(IsOpenSocket(old));
  EXPECT_EQ(target.GetHandle(), source.GetHandle());

  CUDPSocket& self = target;
  target = self;    // harmless
  target = source;  // already shared: nothing closes
  EXPECT_TRUE(IsOpenSocket(source.GetHandle()));
  source.Destroy();
  EXPECT_TRUE(IsOpenSocket(target.GetHandle()));
}

}  // namespace
