// Overlapped socket operations: one packet per started operation, none for one that failed at
// once; receives in order; a stream send completes with all its bytes; closing a socket ends its
// pending operations with 995; the accept and connect extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/loopback.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

constexpr ULONG_PTR kKey = 7;

class Overlapped : public TrackedSockets {
 protected:
  void SetUp() override { ASSERT_TRUE(port_.ok()); }
  // A connected pair: `server` is bound to the port, `client` is a plain blocking socket.
  void Pair(SOCKET* server, SOCKET* client) {
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(client, server));
    ASSERT_TRUE(port_.Bind(*server, kKey));
  }
  // Starts a receive into `buffer`; returns the call's result and leaves the error in *error.
  int Receive(SOCKET s, char* buffer, ULONG length, OVERLAPPED* overlapped, int* error, DWORD* got = nullptr) {
    WSABUF wsabuf{length, buffer};
    DWORD flags = 0;
    DWORD received = 0;
    std::memset(overlapped, 0, sizeof *overlapped);
    const int result = WSARecv(s, &wsabuf, 1, &received, &flags, overlapped, nullptr);
    *error = result == 0 ? 0 : WSAGetLastError();
    if (got != nullptr) *got = received;
    return result;
  }
  // Starts three 4-byte receives on s, in order; each must be left pending.
  void StartPendingReceives(SOCKET s, char (&buffers)[3][4], OVERLAPPED (&records)[3]) {
    for (int i = 0; i < 3; ++i) {
      int error = 0;
      ASSERT_EQ(SOCKET_ERROR, Receive(s, buffers[i], 4, &records[i], &error));
      ASSERT_EQ(WSA_IO_PENDING, error);
    }
  }
  LPFN_CONNECTEX ConnectExOf(SOCKET s) {
    GUID id = WSAID_CONNECTEX;
    LPFN_CONNECTEX function = nullptr;
    DWORD returned = 0;
    EXPECT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                          &returned, nullptr, nullptr));
    return function;
  }
  LPFN_DISCONNECTEX DisconnectExOf(SOCKET s) {
    GUID id = WSAID_DISCONNECTEX;
    LPFN_DISCONNECTEX function = nullptr;
    DWORD returned = 0;
    EXPECT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                          &returned, nullptr, nullptr));
    return function;
  }
  static int BindAny(SOCKET s) {
    sockaddr_in any = Loopback();
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }

  CompletionPort port_;
};

TEST_F(Overlapped, ReceiveThatSucceedsAtOnceStillQueuesOnePacket) {
  SOCKET server, client;
  Pair(&server, &client);
  ASSERT_EQ(5, send(client, "hello", 5, 0));
  char buffer[16] = {};
  OVERLAPPED overlapped;
  int error = 0;
  DWORD got = 0;
  // Loopback bytes are usually there at once, but may not be yet: either way exactly one packet.
  const int result = Receive(server, buffer, sizeof buffer, &overlapped, &error, &got);
  if (result == 0) {
    EXPECT_EQ(5u, got);
  }
  else ASSERT_EQ(WSA_IO_PENDING, error);
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(&overlapped, p.overlapped);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(5u, p.bytes);
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
  EXPECT_TRUE(port_.Quiet());
}

TEST_F(Overlapped, ReceivesCompleteInTheOrderTheyStarted) {
  SOCKET server, client;
  Pair(&server, &client);
  char buffers[3][4];
  OVERLAPPED records[3];
  ASSERT_NO_FATAL_FAILURE(StartPendingReceives(server, buffers, records));
  ASSERT_EQ(12, send(client, "AAAABBBBCCCC", 12, 0));
  std::string order;
  DWORD total = 0;
  for (int i = 0; i < 3 && total < 12; ++i) {
    Packet p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    ASSERT_EQ(&records[i], p.overlapped) << "packet " << i;
    EXPECT_GE(p.bytes, 1u);
    order.append(buffers[i], p.bytes);
    total += p.bytes;
  }
  EXPECT_EQ("AAAABBBBCCCC", order.substr(0, total));
}

TEST_F(Overlapped, GracefulCloseCompletesAReceiveWithZeroBytes) {
  SOCKET server, client;
  Pair(&server, &client);
  char buffer[8];
  OVERLAPPED overlapped;
  int error = 0;
  ASSERT_EQ(SOCKET_ERROR, Receive(server, buffer, sizeof buffer, &overlapped, &error));
  ASSERT_EQ(WSA_IO_PENDING, error);
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(0u, p.bytes);
}

TEST_F(Overlapped, ResetCompletesAReceiveWithNetnameDeleted) {
  SOCKET server, client;
  Pair(&server, &client);
  char buffer[8];
  OVERLAPPED overlapped;
  int error = 0;
  ASSERT_EQ(SOCKET_ERROR, Receive(server, buffer, sizeof buffer, &overlapped, &error));
  ASSERT_EQ(WSA_IO_PENDING, error);
  linger abort{1, 0};
  ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort));
  closesocket(client);
  opened_.erase(std::find(opened_.begin(), opened_.end(), client));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETNAME_DELETED), p.error);
}

TEST_F(Overlapped, CancelIoExEndsThePendingOperationsItNamesWithAborted) {
  SOCKET server, client;
  Pair(&server, &client);
  char buffers[3][4];
  OVERLAPPED records[3];
  ASSERT_NO_FATAL_FAILURE(StartPendingReceives(server, buffers, records));
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(server));
  ASSERT_TRUE(CancelIoEx(handle, &records[1]));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(&records[1], p.overlapped);
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), p.error);
  EXPECT_TRUE(port_.Quiet());

  ASSERT_TRUE(CancelIoEx(handle, nullptr));
  std::vector<OVERLAPPED*> cancelled;  // in no particular order
  for (int i = 0; i < 2; ++i) {
    p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    cancelled.push_back(p.overlapped);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), p.error);
  }
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ((std::vector<OVERLAPPED*>{&records[0], &records[2]}), cancelled);
  if (!RunningUnderWine()) {  // Wine reports success with nothing left to cancel
    EXPECT_FALSE(CancelIoEx(handle, nullptr)) << "nothing is pending any more";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
  }
  closesocket(server);
  opened_.erase(std::find(opened_.begin(), opened_.end(), server));
  EXPECT_TRUE(port_.Quiet()) << "a cancelled operation gives no second packet at close";
}

TEST_F(Overlapped, StreamSendCompletesWhenAllItsBytesAreTaken) {
  SOCKET server, client;
  Pair(&server, &client);
  std::vector<char> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 11));
  WSABUF halves[2] = {{static_cast<ULONG>(data.size() / 2), data.data()},
                      {static_cast<ULONG>(data.size() / 2), data.data() + data.size() / 2}};
  OVERLAPPED overlapped{};
  DWORD sent = 0;
  const int result = WSASend(server, halves, 2, &sent, 0, &overlapped, nullptr);
  ASSERT_TRUE(result == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
  std::vector<char> received(data.size());
  size_t have = 0;
  while (have < received.size()) {
    const int n = recv(client, received.data() + have, static_cast<int>(received.size() - have), 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(data.size(), p.bytes);
  EXPECT_TRUE(received == data);
}

TEST_F(Overlapped, OperationThatFailsAtOnceQueuesNoPacket) {
  SOCKET unconnected = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(port_.Bind(unconnected, kKey));
  char buffer[8];
  OVERLAPPED overlapped;
  int error = 0;
  EXPECT_EQ(SOCKET_ERROR, Receive(unconnected, buffer, sizeof buffer, &overlapped, &error));
  EXPECT_EQ(WSAENOTCONN, error);
  EXPECT_TRUE(port_.Quiet());
}

TEST_F(Overlapped, ClosingEndsEachPendingOperationOnceWithAbortedAndLeavesItsBuffer) {
  SOCKET server, client;
  Pair(&server, &client);
  constexpr int kPending = 4;
  char buffers[kPending][32];
  std::memset(buffers, 0x5A, sizeof buffers);
  OVERLAPPED records[kPending];
  for (int i = 0; i < kPending; ++i) {
    int error = 0;
    ASSERT_EQ(SOCKET_ERROR, Receive(server, buffers[i], sizeof buffers[i], &records[i], &error));
    ASSERT_EQ(WSA_IO_PENDING, error);
  }
  closesocket(server);
  opened_.erase(std::find(opened_.begin(), opened_.end(), server));
  send(client, "late", 4, 0);  // nothing may land in the buffers now
  bool seen[kPending] = {};
  for (int i = 0; i < kPending; ++i) {
    Packet p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    // Wine reports its own number (676) where Windows reports 995.
    if (!RunningUnderWine()) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), p.error);
    }
    EXPECT_NE(0u, p.error);
    EXPECT_EQ(0u, p.bytes);
    const int index = static_cast<int>(p.overlapped - records);
    ASSERT_TRUE(index >= 0 && index < kPending);
    EXPECT_FALSE(seen[index]) << "second packet for one operation";
    seen[index] = true;
  }
  EXPECT_TRUE(port_.Quiet());
  for (auto& buffer : buffers) {
    for (char c : buffer) ASSERT_EQ(0x5A, c);
  }
}

TEST_F(Overlapped, DatagramReceiveCarriesOneDatagramAndItsSource) {
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  ASSERT_TRUE(port_.Bind(receiver, kKey));
  char buffers[2][64];
  sockaddr_in sources[2];
  int source_lengths[2] = {sizeof sources[0], sizeof sources[1]};
  OVERLAPPED records[2] = {};
  for (int i = 0; i < 2; ++i) {
    WSABUF wsabuf{sizeof buffers[i], buffers[i]};
    DWORD flags = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecvFrom(receiver, &wsabuf, 1, nullptr, &flags,
                                        reinterpret_cast<sockaddr*>(&sources[i]), &source_lengths[i],
                                        &records[i], nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  ASSERT_EQ(5, SendTo(sender, receiver, "first"));
  ASSERT_EQ(6, SendTo(sender, receiver, "second"));
  const sockaddr_in expected = LocalName(sender);
  const char* texts[2] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    Packet p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    ASSERT_EQ(&records[i], p.overlapped);
    EXPECT_EQ(0u, p.error);
    EXPECT_EQ(std::strlen(texts[i]), p.bytes);
    EXPECT_EQ(0, std::memcmp(buffers[i], texts[i], p.bytes));
    EXPECT_EQ(expected.sin_port, sources[i].sin_port);
    EXPECT_EQ(expected.sin_addr.s_addr, sources[i].sin_addr.s_addr);
  }
}

TEST_F(Overlapped, CutDatagramCompletesWithMoreDataAndTheBufferLength) {
  SOCKET receiver = Track(BoundUdp());
  SOCKET sender = Track(BoundUdp());
  ASSERT_TRUE(port_.Bind(receiver, kKey));
  char buffer[4];
  WSABUF wsabuf{sizeof buffer, buffer};
  DWORD flags = 0;
  OVERLAPPED overlapped{};
  ASSERT_EQ(SOCKET_ERROR, WSARecvFrom(receiver, &wsabuf, 1, nullptr, &flags, nullptr, nullptr, &overlapped, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(10, SendTo(sender, receiver, "0123456789"));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), p.error);
  EXPECT_EQ(4u, p.bytes);
  EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
}

TEST_F(Overlapped, DatagramSendToCompletesWithItsLength) {
  SOCKET sender = Track(BoundUdp());
  SOCKET receiver = Track(BoundUdp());
  ASSERT_TRUE(port_.Bind(sender, kKey));
  sockaddr_in target = LocalName(receiver);
  char text[] = "ping";
  WSABUF wsabuf{4, text};
  OVERLAPPED overlapped{};
  const int result = WSASendTo(sender, &wsabuf, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&target),
                               sizeof target, &overlapped, nullptr);
  ASSERT_TRUE(result == 0 || WSAGetLastError() == WSA_IO_PENDING);
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(4u, p.bytes);
  char got[8];
  EXPECT_EQ(4, recv(receiver, got, sizeof got, 0));
}

struct AcceptCase {
  const char* name;
  DWORD receive_length;  // 0: the accept completes with the connection alone
  const char* first_data;
};

class AcceptExCases : public Overlapped, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptExCases, AcceptCompletesWithAddressesAndFirstData) {
  const AcceptCase& c = GetParam();
  SOCKET listener = Listener();
  ASSERT_TRUE(port_.Bind(listener, kKey));
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, 0));
  constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
  std::vector<char> buffer(c.receive_length + 2 * kAddressLength);
  OVERLAPPED overlapped{};
  DWORD received = 0;
  ASSERT_FALSE(AcceptEx(listener, accepted, buffer.data(), c.receive_length, kAddressLength, kAddressLength,
                        &received, &overlapped));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());

  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target = LocalName(listener);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  if (c.receive_length > 0) {
    EXPECT_TRUE(port_.Quiet()) << "an accept with a receive length waits for the first bytes";
    ASSERT_EQ(static_cast<int>(std::strlen(c.first_data)),
              send(client, c.first_data, static_cast<int>(std::strlen(c.first_data)), 0));
  }
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(&overlapped, p.overlapped);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(c.receive_length > 0 ? std::strlen(c.first_data) : 0u, p.bytes);
  if (c.receive_length > 0) {
    EXPECT_EQ(0, std::memcmp(buffer.data(), c.first_data, p.bytes));
  }

  sockaddr* local = nullptr;
  sockaddr* remote = nullptr;
  int local_length = 0, remote_length = 0;
  GetAcceptExSockaddrs(buffer.data(), c.receive_length, kAddressLength, kAddressLength, &local, &local_length,
                       &remote, &remote_length);
  const sockaddr_in client_name = LocalName(client);
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(client_name.sin_port, reinterpret_cast<sockaddr_in*>(remote)->sin_port);
  EXPECT_EQ(target.sin_port, reinterpret_cast<sockaddr_in*>(local)->sin_port);
  ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                          sizeof listener));
  ASSERT_EQ(3, send(accepted, "ack", 3, 0));
  char reply[4] = {};
  EXPECT_EQ(3, recv(client, reply, sizeof reply, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptExCases,
                         ::testing::Values(AcceptCase{"ConnectionAlone", 0, ""},
                                           AcceptCase{"WithFirstData", 64, "hello"}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

TEST_F(Overlapped, AcceptExRefusesShortAddressBlocksAtOnce) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine starts an accept whose address blocks are too short";
  SOCKET listener = Listener();
  ASSERT_TRUE(port_.Bind(listener, kKey));
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, 0));
  char buffer[64];
  OVERLAPPED overlapped{};
  DWORD received = 0;
  EXPECT_FALSE(AcceptEx(listener, accepted, buffer, 0, sizeof(sockaddr_in), sizeof(sockaddr_in), &received,
                        &overlapped));
  EXPECT_NE(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_TRUE(port_.Quiet());
}

TEST_F(Overlapped, ClosingTheListenerEndsItsAcceptWithAborted) {
  SOCKET listener = Listener();
  ASSERT_TRUE(port_.Bind(listener, kKey));
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, 0));
  constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
  char buffer[2 * kAddressLength];
  OVERLAPPED overlapped{};
  DWORD received = 0;
  ASSERT_FALSE(AcceptEx(listener, accepted, buffer, 0, kAddressLength, kAddressLength, &received, &overlapped));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  closesocket(listener);
  opened_.erase(std::find(opened_.begin(), opened_.end(), listener));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), p.error);
  EXPECT_TRUE(port_.Quiet());
}

TEST_F(Overlapped, ConnectExNeedsABoundSocketAndCompletesThroughThePort) {
  SOCKET listener = Listener();
  sockaddr_in target = LocalName(listener);
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  LPFN_CONNECTEX connect_ex = ConnectExOf(client);
  ASSERT_NE(nullptr, connect_ex);
  ASSERT_TRUE(port_.Bind(client, kKey));
  OVERLAPPED overlapped{};
  EXPECT_FALSE(connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, 0, nullptr,
                          &overlapped));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError()) << "not bound";
  EXPECT_TRUE(port_.Quiet());

  ASSERT_EQ(0, BindAny(client));
  char hello[] = "hello";
  DWORD sent = 0;
  if (!connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, hello, 5, &sent, &overlapped)) {
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(5u, p.bytes);
  ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0));
  SOCKET server = Track(accept(listener, nullptr, nullptr));
  char got[8] = {};
  EXPECT_EQ(5, recv(server, got, sizeof got, 0));
  EXPECT_STREQ("hello", got);
}

TEST_F(Overlapped, RefusedConnectExCompletesWithConnectionRefused) {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local));
  sockaddr_in target = LocalName(probe);
  closesocket(probe);  // a port that was free a moment ago has no listener

  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(0, BindAny(client));
  ASSERT_TRUE(port_.Bind(client, kKey));
  LPFN_CONNECTEX connect_ex = ConnectExOf(client);
  ASSERT_NE(nullptr, connect_ex);
  OVERLAPPED overlapped{};
  ASSERT_FALSE(connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, 0, nullptr,
                          &overlapped));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(static_cast<DWORD>(ERROR_CONNECTION_REFUSED), p.error);
}

TEST_F(Overlapped, DisconnectExWithReuseLeavesASocketForAnotherAccept) {
  SOCKET listener = Listener();
  ASSERT_TRUE(port_.Bind(listener, kKey));
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, 0));
  constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
  char buffer[2 * kAddressLength];
  sockaddr_in target = LocalName(listener);
  for (int round = 0; round < 2; ++round) {
    OVERLAPPED overlapped{};
    DWORD received = 0;
    ASSERT_FALSE(AcceptEx(listener, accepted, buffer, 0, kAddressLength, kAddressLength, &received, &overlapped))
        << "round " << round;
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
    Packet p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    ASSERT_EQ(0u, p.error);
    ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                            sizeof listener));
    LPFN_DISCONNECTEX disconnect_ex = DisconnectExOf(accepted);
    ASSERT_NE(nullptr, disconnect_ex);
    ASSERT_TRUE(port_.Bind(accepted, kKey + 1) || round > 0);
    OVERLAPPED done{};
    if (!disconnect_ex(accepted, &done, TF_REUSE_SOCKET, 0)) {
      ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    }
    Packet d = port_.Next();
    ASSERT_TRUE(d.dequeued);
    EXPECT_EQ(&done, d.overlapped);
    EXPECT_EQ(0u, d.error);
    char end[4];
    EXPECT_EQ(0, recv(client, end, sizeof end, 0)) << "the peer sees the connection end";
  }
}

TEST_F(Overlapped, ExtensionLookupRefusesAnUnknownIdentifier) {
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
  GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* function = nullptr;
  DWORD returned = 0;
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof unknown, &function,
                                   sizeof function, &returned, nullptr, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(Overlapped, ConnectOnAConnectedStreamSocketIsAlreadyConnected) {
  SOCKET server, client;
  Pair(&server, &client);
  sockaddr_in peer;
  int length = sizeof peer;
  ASSERT_EQ(0, getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length));
  EXPECT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
}

}  // namespace
