// How Windows delivers the completion of an overlapped socket operation: to a port bound late,
// to both an event and a port, and what ConnectEx, DisconnectEx and AcceptEx take and refuse.
// Each case states the Windows behaviour it checks, and passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

constexpr ULONG_PTR kKey = 7;
constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;

class CompletionConformance : public TrackedSockets {
 protected:
  void SetUp() override {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event_);
    std::memset(&overlapped_, 0, sizeof overlapped_);
  }
  void TearDown() override {
    TrackedSockets::TearDown();
    CloseHandle(event_);
  }
  // Starts a receive on s that waits (nothing was sent yet).
  void StartReceive(SOCKET s) {
    WSABUF slot = {sizeof buffer_, buffer_};
    DWORD flags = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecv(s, &slot, 1, nullptr, &flags, &overlapped_, nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  template <typename Function>
  Function Extension(SOCKET s, GUID id) {
    Function function = nullptr;
    DWORD returned = 0;
    EXPECT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                          &returned, nullptr, nullptr));
    return function;
  }

  HANDLE event_ = nullptr;
  WSAOVERLAPPED overlapped_;
  char buffer_[16] = {};
  CompletionPort port_;
};

// Windows: a port bound to the socket after an operation started still gets its packet.
TEST_F(CompletionConformance, APortBoundAfterTheOperationStartedGetsItsPacket) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  StartReceive(server);
  ASSERT_TRUE(port_.Bind(server, kKey));
  ASSERT_EQ(4, send(client, "ping", 4, 0));
  const Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(4u, p.bytes);
  EXPECT_EQ(&overlapped_, p.overlapped);
}

// Windows: an operation with an event on a socket bound to a port sets the event and queues the
// packet.
TEST_F(CompletionConformance, AnEventAndAPortBothHearOfTheCompletion) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  ASSERT_TRUE(port_.Bind(server, kKey));
  overlapped_.hEvent = event_;
  StartReceive(server);
  ASSERT_EQ(4, send(client, "ping", 4, 0));
  const Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(4u, p.bytes);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
}

// Windows: an event whose low bit is set suppresses the packet, and only the packet.
TEST_F(CompletionConformance, AnEventWithItsLowBitSetSuppressesOnlyThePacket) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  ASSERT_TRUE(port_.Bind(server, kKey));
  overlapped_.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event_) | 1);
  StartReceive(server);
  ASSERT_EQ(4, send(client, "ping", 4, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(0u, overlapped_.Internal);
  EXPECT_EQ(4u, overlapped_.InternalHigh);
  EXPECT_TRUE(port_.Quiet());
}

// Windows: ConnectEx takes its send data during the call, so the caller may reuse the buffer as
// soon as it returns.
TEST_F(CompletionConformance, ConnectExTakesItsSendDataDuringTheCall) {
  SOCKET listener = Listener();
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in any = Loopback();
  ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any));
  auto connect_ex = Extension<LPFN_CONNECTEX>(client, WSAID_CONNECTEX);
  ASSERT_NE(nullptr, connect_ex);
  overlapped_.hEvent = event_;
  char data[] = "hello";
  DWORD sent = 0;
  sockaddr_in target = LocalName(listener);
  const BOOL done = connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, data, 5, &sent,
                               &overlapped_);
  ASSERT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
  std::memcpy(data, "XXXXX", 5);
  SOCKET server = Track(accept(listener, nullptr, nullptr));
  ASSERT_NE(INVALID_SOCKET, server);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(5u, overlapped_.InternalHigh);
  char got[8] = {};
  int total = 0;
  while (total < 5) {
    const int n = recv(server, got + total, 5 - total, 0);
    ASSERT_GT(n, 0);
    total += n;
  }
  EXPECT_STREQ("hello", got);
}

// Windows: DisconnectEx with an OVERLAPPED pends (FALSE, WSA_IO_PENDING) and completes; a send
// afterwards fails with WSAESHUTDOWN.
TEST_F(CompletionConformance, DisconnectExWithAnOverlappedPends) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  auto disconnect_ex = Extension<LPFN_DISCONNECTEX>(client, WSAID_DISCONNECTEX);
  ASSERT_NE(nullptr, disconnect_ex);
  overlapped_.hEvent = event_;
  EXPECT_FALSE(disconnect_ex(client, &overlapped_, 0, 0));
  EXPECT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(0u, overlapped_.Internal);
  EXPECT_EQ(0u, overlapped_.InternalHigh);
  EXPECT_EQ(SOCKET_ERROR, send(client, "test", 5, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
}

// Windows: ConnectEx and AcceptEx without an OVERLAPPED fail with ERROR_INVALID_PARAMETER.
TEST_F(CompletionConformance, AMissingOverlappedIsAnInvalidParameter) {
  SOCKET listener = Listener();
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in any = Loopback();
  ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any));
  auto connect_ex = Extension<LPFN_CONNECTEX>(client, WSAID_CONNECTEX);
  sockaddr_in target = LocalName(listener);
  DWORD sent = 0;
  EXPECT_FALSE(connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, 0, &sent, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, WSAGetLastError());

  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  char block[2 * kAddressLength];
  DWORD received = 0;
  EXPECT_FALSE(AcceptEx(listener, accepted, block, 0, kAddressLength, kAddressLength, &received, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, WSAGetLastError());
}

// Windows: an accept socket already named by a waiting AcceptEx is refused with WSAEINVAL, by a
// second AcceptEx and by connect; so is one already connected, by AcceptEx or by connect.
TEST_F(CompletionConformance, AnAcceptSocketInUseIsRefused) {
  SOCKET listener = Listener();
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  char block[2 * kAddressLength];
  DWORD received = 0;
  overlapped_.hEvent = event_;
  ASSERT_FALSE(AcceptEx(listener, accepted, block, 0, kAddressLength, kAddressLength, &received, &overlapped_));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());

  WSAOVERLAPPED second;
  std::memset(&second, 0, sizeof second);
  char other[2 * kAddressLength];
  EXPECT_FALSE(AcceptEx(listener, accepted, other, 0, kAddressLength, kAddressLength, &received, &second));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  sockaddr_in target = LocalName(listener);
  EXPECT_EQ(SOCKET_ERROR, connect(accepted, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());

  // Once the AcceptEx completed, the connected accept socket is refused in turn.
  if (RunningUnderWine()) GTEST_SKIP() << "Wine 8 starts an AcceptEx on a connected accept socket";
  SOCKET peer = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  ASSERT_EQ(0u, overlapped_.Internal);
  EXPECT_FALSE(AcceptEx(listener, accepted, other, 0, kAddressLength, kAddressLength, &received, &second));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError()) << "accepted into";
  SOCKET client, server;
  ConnectedPair(&client, &server);
  EXPECT_FALSE(AcceptEx(listener, client, other, 0, kAddressLength, kAddressLength, &received, &second));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError()) << "connected by connect";
}

}  // namespace
