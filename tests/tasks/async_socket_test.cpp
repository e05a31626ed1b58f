// CAsyncSocket, CAsyncTCPSocket and CAsyncUDPSocket: ownership of the handle, operations that
// complete through the task (or fail at once with no completion), datagrams with their source,
// group membership, and connects through the extension and through the connect queue.
#include "tasks/async_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/socket_utils.h"
#include "tasks/connect_queue.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;

namespace {

using AsyncSockets = TaskFixture;

unsigned short PortOf(SOCKET s) {
  sockaddr_in name;
  int length = sizeof name;
  std::memset(&name, 0, sizeof name);
  getsockname(s, reinterpret_cast<sockaddr*>(&name), &length);
  return ntohs(name.sin_port);
}

SOCKET SocketOf(const CAsyncSocket& s) { return static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(s.GetIOHandle())); }

// A port that was free a moment ago: nothing listens there.
unsigned short DeadPort() {
  CAsyncTCPSocket probe;
  probe.Create();
  probe.Bind(Loopback(), 0);
  return PortOf(SocketOf(probe));
}

TEST_F(AsyncSockets, CreateDetachAndFailedBindLeaveTheObjectEmpty) {
  CAsyncUDPSocket s;
  EXPECT_EQ(INVALID_SOCKET, SocketOf(s));
  ASSERT_EQ(0, s.Create());
  ASSERT_EQ(0, s.Bind(Loopback(), 0));
  const unsigned short held = PortOf(SocketOf(s));
  ASSERT_EQ(0, s.Create());
  CAsyncUDPSocket probe;
  ASSERT_EQ(0, probe.Create());
  EXPECT_EQ(0, probe.Bind(Loopback(), held)) << "the first socket was closed, and its port is free";

  ASSERT_EQ(0, s.Bind(Loopback(), 0));
  CAsyncUDPSocket other;
  ASSERT_EQ(0, other.Create());
  EXPECT_EQ(WSAEADDRINUSE, other.Bind(Loopback(), PortOf(SocketOf(s))));
  EXPECT_EQ(INVALID_SOCKET, SocketOf(other)) << "a failed bind closes the socket";

  const unsigned int kept = s.Detach();
  EXPECT_EQ(INVALID_SOCKET, SocketOf(s));
  int type = 0, length = sizeof type;
  EXPECT_EQ(0, getsockopt(static_cast<SOCKET>(kept), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length))
      << "a detached socket stays open";
  closesocket(static_cast<SOCKET>(kept));
}

TEST_F(AsyncSockets, OperationOnANeverCreatedSocketFailsAtOnceWithoutCompletion) {
  CAsyncTCPSocket s;
  const long records = CTaskOverlapped::GetTotalCount();
  char byte = 0;
  WSABUF buffer{1, &byte};
  EXPECT_EQ(WSAENOTSOCK, s.Send(&buffer, 1, nullptr, m_record));
  EXPECT_EQ(WSAENOTSOCK, s.Receive(&buffer, 1, nullptr, m_record));
  EXPECT_TRUE(m_task->QuietAfter(0));
  EXPECT_EQ(records, CTaskOverlapped::GetTotalCount());
  m_record->AddRef();  // the caller's reference is untouched: it can still take one more
  EXPECT_EQ(1, m_record->Release());
}

TEST_F(AsyncSockets, ReceiveFromCompletesWithTheDatagramAndItsSource) {
  CAsyncUDPSocket receiver, sender;
  ASSERT_EQ(0, receiver.Create());
  ASSERT_EQ(0, receiver.Bind(Loopback(), 0));
  ASSERT_EQ(0, sender.Create());
  ASSERT_EQ(0, sender.Bind(Loopback(), 0));
  ASSERT_TRUE(m_task->AttachIOHandle(receiver.GetIOHandle()));
  ASSERT_TRUE(m_task->AttachIOHandle(sender.GetIOHandle()));

  char buffer[64] = {};
  WSABUF in{sizeof buffer, buffer};
  sockaddr_in source;
  int source_length = sizeof source;
  CIOOverlapped* receive = new CIOOverlapped(m_task, nullptr);
  EXPECT_EQ(WSA_IO_PENDING, receiver.ReceiveFrom(&in, 1, nullptr, reinterpret_cast<sockaddr*>(&source),
                                                 &source_length, receive));
  char text[] = "datagram";
  WSABUF out{8, text};
  const int sent = sender.SendTo(&out, 1, nullptr, Loopback(), PortOf(SocketOf(receiver)), m_record);
  EXPECT_TRUE(sent == 0 || sent == WSA_IO_PENDING) << sent;
  ASSERT_TRUE(m_task->WaitFor(2));
  bool saw_receive = false;
  for (size_t i = 0; i < 2; ++i) {
    const Completion c = m_task->At(i);
    EXPECT_EQ(0u, c.error);
    EXPECT_EQ(8u, c.bytes);
    if (c.record == receive) {
      saw_receive = true;
      EXPECT_EQ(CIOOverlapped::IO_RECEIVE, c.type);
    } else {
      EXPECT_EQ(CIOOverlapped::IO_SEND, c.type);
    }
  }
  EXPECT_TRUE(saw_receive);
  EXPECT_EQ(0, std::memcmp(buffer, "datagram", 8));
  EXPECT_EQ(htons(PortOf(SocketOf(sender))), source.sin_port);
  EXPECT_EQ(Loopback(), source.sin_addr.s_addr);
  receive->Release();
}

TEST_F(AsyncSockets, BroadcastIsEnabledWhateverTheArgument) {
  CAsyncUDPSocket s;
  ASSERT_EQ(0, s.Create());
  ASSERT_EQ(0, s.EnableBroadcast(0));
  int value = 0, length = sizeof value;
  ASSERT_EQ(0, getsockopt(SocketOf(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), &length));
  EXPECT_NE(0, value);
}

TEST_F(AsyncSockets, LeavingTwiceReportsThePlatformError) {
  CAsyncUDPSocket s;
  ASSERT_EQ(0, s.Create());
  ASSERT_EQ(0, s.Bind(0, 0));
  const unsigned long group = inet_addr("239.255.77.1");
  ASSERT_EQ(0, s.JoinMulticastGroup(group, Loopback()));
  EXPECT_EQ(0, s.LeaveMulticastGroup());
  EXPECT_NE(0, s.LeaveMulticastGroup());
}

// ---- Connects: through the extension and through the connect queue ------------------------------

enum class Path { kExtension, kQueue };

class Connects : public TaskFixture, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    kestrum::testing::SetExtensionLookupAvailable(GetParam() == Path::kExtension);
    ASSERT_EQ(1, CAsyncTCPSocket::InitConnectEx());
    ASSERT_EQ(GetParam() == Path::kQueue, CAsyncTCPSocket::m_pConnectQueue != nullptr);
  }
  void TearDown() override {
    CAsyncTCPSocket::DoneConnectEx();
    kestrum::testing::SetExtensionLookupAvailable(true);
    TaskFixture::TearDown();
  }
  // A bound client attached to the task.
  void Client(CAsyncTCPSocket& s) {
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Bind(0, 0));
    ASSERT_TRUE(m_task->AttachIOHandle(s.GetIOHandle()));
  }
};

TEST_P(Connects, ConnectToAListenerCompletesWithSuccess) {
  CAsyncTCPSocket listener, client;
  ASSERT_EQ(0, listener.Create());
  ASSERT_EQ(0, listener.Bind(Loopback(), 0));
  ASSERT_EQ(0, listener.Listen(8));
  Client(client);
  const int started = client.ConnectEx(Loopback(), PortOf(SocketOf(listener)), m_record);
  ASSERT_TRUE(started == 0 || started == WSA_IO_PENDING) << started;
  ASSERT_TRUE(m_task->WaitFor(1));
  const Completion c = m_task->At(0);
  EXPECT_EQ(CIOOverlapped::IO_CONNECT, c.type);
  EXPECT_EQ(0u, c.error);
  EXPECT_EQ(0u, c.bytes);
  EXPECT_TRUE(m_task->QuietAfter(1));
}

TEST_P(Connects, RefusedConnectCompletesWithThePathsRefusedCode) {
  CAsyncTCPSocket client;
  Client(client);
  const int started = client.ConnectEx(Loopback(), DeadPort(), m_record);
  ASSERT_TRUE(m_task->WaitFor(started == WSA_IO_PENDING || started == 0 ? 1 : 0));
  // The extension reports the system's completion status; the queue the socket event's error.
  const DWORD expected = GetParam() == Path::kExtension ? ERROR_CONNECTION_REFUSED : WSAECONNREFUSED;
  if (started == WSA_IO_PENDING) {
    EXPECT_EQ(expected, m_task->At(0).error);
  } else {
    EXPECT_EQ(static_cast<int>(WSAECONNREFUSED), started) << "refused at once";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Connects, ::testing::Values(Path::kExtension, Path::kQueue),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return info.param == Path::kExtension ? "Extension" : "Queue";
                         });

TEST_F(AsyncSockets, WithoutExtensionOrQueueConnectExReturns10004) {
  kestrum::testing::SetExtensionLookupAvailable(false);
  CAsyncTCPSocket::DoneConnectEx();
  CAsyncTCPSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.Bind(0, 0));
  EXPECT_EQ(10004, client.ConnectEx(Loopback(), 9, m_record));
  kestrum::testing::SetExtensionLookupAvailable(true);
}

TEST_F(AsyncSockets, InitConnectExTwiceKeepsTheRunningQueue) {
  kestrum::testing::SetExtensionLookupAvailable(false);
  ASSERT_EQ(1, CAsyncTCPSocket::InitConnectEx());
  CConnectQueue* first = CAsyncTCPSocket::m_pConnectQueue;
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(1, CAsyncTCPSocket::InitConnectEx());
  EXPECT_EQ(first, CAsyncTCPSocket::m_pConnectQueue) << "a second queue would leak the first and its thread";
  CAsyncTCPSocket::DoneConnectEx();
  EXPECT_EQ(nullptr, CAsyncTCPSocket::m_pConnectQueue);
  kestrum::testing::SetExtensionLookupAvailable(true);
  EXPECT_EQ(1, CAsyncTCPSocket::InitConnectEx());
  EXPECT_EQ(nullptr, CAsyncTCPSocket::m_pConnectQueue) << "with the extension no queue is made";
}

}  // namespace
