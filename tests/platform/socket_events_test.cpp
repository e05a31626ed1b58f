// Network events follow Winsock's recording and re-enabling rules.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"

using namespace kestrum::test;

namespace {

class SocketEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = BoundUdp();
    sender_ = BoundUdp();
    event_ = WSACreateEvent();
    ASSERT_NE(INVALID_SOCKET, receiver_);
    ASSERT_NE(INVALID_SOCKET, sender_);
    ASSERT_NE(WSA_INVALID_EVENT, event_);
    ASSERT_EQ(0, WSAEventSelect(receiver_, event_, FD_READ));
  }
  void TearDown() override {
    closesocket(receiver_);
    closesocket(sender_);
    WSACloseEvent(event_);
  }
  long Enumerate() {
    WSANETWORKEVENTS events;
    EXPECT_EQ(0, WSAEnumNetworkEvents(receiver_, event_, &events));
    return events.lNetworkEvents;
  }

  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
};

TEST_F(SocketEvents, AWaiterWakesWhenADatagramArrives) {
  HANDLE waiter = StartThread([this] { return WaitForSingleObject(event_, 2 * kPromptMs); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  ASSERT_EQ(4, SendTo(sender_, receiver_, "ping"));
  EXPECT_EQ(WAIT_OBJECT_0, JoinThread(waiter));
  EXPECT_EQ(FD_READ, Enumerate());
}

TEST_F(SocketEvents, ReadIsRecordedOnceUntilTheNextReceive) {
  ASSERT_EQ(3, SendTo(sender_, receiver_, "one"));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(FD_READ, Enumerate());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event_, 0)) << "enumerating resets the event";

  // More data does not record FD_READ again before a receive call.
  ASSERT_EQ(3, SendTo(sender_, receiver_, "two"));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event_, kQuietMs));
  EXPECT_EQ(0, Enumerate());

  // The receive re-enables it, and with data left it is recorded at once.
  char buffer[8];
  ASSERT_EQ(3, recv(receiver_, buffer, sizeof buffer, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(FD_READ, Enumerate());
  ASSERT_EQ(3, recv(receiver_, buffer, sizeof buffer, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event_, kQuietMs)) << "nothing left to read";
  EXPECT_EQ(0, Enumerate());
}

TEST_F(SocketEvents, ReceiveReenablesReadForAThreadAlreadyWaiting) {
  ASSERT_EQ(1, SendTo(sender_, receiver_, "a"));
  ASSERT_EQ(1, SendTo(sender_, receiver_, "b"));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(FD_READ, Enumerate());
  HANDLE waiter = StartThread([this] { return WaitForSingleObject(event_, 2 * kPromptMs); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  char buffer[4];
  ASSERT_EQ(1, recv(receiver_, buffer, sizeof buffer, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kPromptMs));
  CloseHandle(waiter);
}

TEST_F(SocketEvents, AWaiterSeesDataThatComesAfterAReceiveOnAnotherThreadReenabledRead) {
  ASSERT_EQ(1, SendTo(sender_, receiver_, "a"));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  EXPECT_EQ(FD_READ, Enumerate());
  HANDLE waiter = StartThread([this] { return WaitForSingleObject(event_, 2 * kPromptMs); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  char buffer[4];
  ASSERT_EQ(1, recv(receiver_, buffer, sizeof buffer, 0));  // nothing left: nothing recorded yet
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  ASSERT_EQ(1, SendTo(sender_, receiver_, "b"));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kPromptMs));
  CloseHandle(waiter);
}

TEST_F(SocketEvents, SelectingMakesTheSocketNonBlocking) {
  char buffer[4];
  EXPECT_EQ(SOCKET_ERROR, recv(receiver_, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  u_long blocking = 0;
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(receiver_, FIONBIO, &blocking)) << "refused while selected";
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(SocketEvents, OneEventServesSeveralSocketsAndTheWaitSeesTheRightOne) {
  SOCKET second = BoundUdp();
  WSAEVENT second_event = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(second, second_event, FD_READ));
  HANDLE events[2] = {event_, second_event};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, events, FALSE, kQuietMs));
  ASSERT_EQ(1, SendTo(sender_, second, "x"));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, events, FALSE, kPromptMs));
  WSANETWORKEVENTS recorded;
  ASSERT_EQ(0, WSAEnumNetworkEvents(second, second_event, &recorded));
  EXPECT_EQ(FD_READ, recorded.lNetworkEvents);
  EXPECT_EQ(0, Enumerate());
  closesocket(second);
  WSACloseEvent(second_event);
}

TEST(StreamEvents, ConnectAcceptAndCloseAreRecordedWithTheirErrors) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local));
  ASSERT_EQ(0, listen(listener, 4));
  WSAEVENT accept_event = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(listener, accept_event, FD_ACCEPT));

  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  WSAEVENT client_event = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(client, client_event, FD_CONNECT | FD_CLOSE));
  sockaddr_in target = LocalName(listener);
  ASSERT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(client_event, kPromptMs));
  WSANETWORKEVENTS recorded;
  ASSERT_EQ(0, WSAEnumNetworkEvents(client, client_event, &recorded));
  EXPECT_EQ(FD_CONNECT, recorded.lNetworkEvents);
  EXPECT_EQ(0, recorded.iErrorCode[FD_CONNECT_BIT]);

  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(accept_event, kPromptMs));
  ASSERT_EQ(0, WSAEnumNetworkEvents(listener, accept_event, &recorded));
  EXPECT_EQ(FD_ACCEPT, recorded.lNetworkEvents);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, server);

  ASSERT_EQ(0, shutdown(server, SD_SEND));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(client_event, kPromptMs));
  ASSERT_EQ(0, WSAEnumNetworkEvents(client, client_event, &recorded));
  EXPECT_EQ(FD_CLOSE, recorded.lNetworkEvents);
  EXPECT_EQ(0, recorded.iErrorCode[FD_CLOSE_BIT]);
  // The close is recorded once, and a new selection does not record it again.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(client_event, 0));
  ASSERT_EQ(0, WSAEventSelect(client, client_event, FD_CLOSE));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(client_event, kQuietMs));
  ASSERT_EQ(0, WSAEnumNetworkEvents(client, client_event, &recorded));
  EXPECT_EQ(0, recorded.lNetworkEvents);

  closesocket(server);
  closesocket(client);
  closesocket(listener);
  WSACloseEvent(client_event);
  WSACloseEvent(accept_event);
}

// Process CPU time in milliseconds, or -1 where the test cannot read it.
double CpuMs() {
#ifdef _WIN32
  return -1;
#else
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
#endif
}

// Once the close of a stream is recorded, its end of file (or reset) stays readable for poll but
// records nothing more: a bounded wait must sleep to its deadline, not spin on it.
TEST(StreamEvents, AfterTheCloseIsRecordedABoundedWaitSleepsToItsDeadline) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "graceful close");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = Loopback();
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local));
    ASSERT_EQ(0, listen(listener, 4));
    sockaddr_in target = LocalName(listener);
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
    SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
    WSAEVENT event = WSACreateEvent();
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_READ | FD_CLOSE));
    if (reset) {
      linger abort{1, 0};
      ASSERT_EQ(0, setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort));
    }
    closesocket(server);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kPromptMs));
    WSANETWORKEVENTS recorded;
    ASSERT_EQ(0, WSAEnumNetworkEvents(client, event, &recorded));
    ASSERT_EQ(FD_CLOSE, recorded.lNetworkEvents);

    constexpr DWORD kWaitMs = 400;
    const double cpu_before = CpuMs();
    const DWORD started = GetTickCount();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, kWaitMs));
    const DWORD waited = GetTickCount() - started;
    const double cpu = CpuMs() - cpu_before;
    EXPECT_GE(waited + 20, kWaitMs);  // the tick count is coarse on some systems
    EXPECT_LT(waited, kWaitMs + 5000) << "the wait went far past its deadline";
    if (cpu_before >= 0) {
      EXPECT_LT(cpu, 0.25 * waited) << "the wait spun for " << cpu << " ms of CPU";
    }

    closesocket(client);
    closesocket(listener);
    WSACloseEvent(event);
  }
}

TEST(StreamEvents, AWaiterOnASocketSelectedBeforeListenWakesForTheFirstConnection) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local));
  WSAEVENT event = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(listener, event, FD_ACCEPT | FD_READ | FD_CLOSE));
  HANDLE waiter = StartThread([event] { return WaitForSingleObject(event, 2 * kPromptMs); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  ASSERT_EQ(0, listen(listener, 4));
  sockaddr_in target = LocalName(listener);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  EXPECT_EQ(WAIT_OBJECT_0, JoinThread(waiter));
  WSANETWORKEVENTS recorded;
  ASSERT_EQ(0, WSAEnumNetworkEvents(listener, event, &recorded));
  EXPECT_EQ(FD_ACCEPT, recorded.lNetworkEvents);
  CloseHandle(waiter);
  closesocket(client);
  closesocket(listener);
  WSACloseEvent(event);
}

TEST(StreamEvents, RefusedConnectIsRecordedWithConnectionRefused) {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local));
  sockaddr_in target = LocalName(probe);
  closesocket(probe);

  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  WSAEVENT event = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(client, event, FD_CONNECT));
  ASSERT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kPromptMs));
  WSANETWORKEVENTS recorded;
  ASSERT_EQ(0, WSAEnumNetworkEvents(client, event, &recorded));
  EXPECT_EQ(FD_CONNECT, recorded.lNetworkEvents);
  EXPECT_EQ(WSAECONNREFUSED, recorded.iErrorCode[FD_CONNECT_BIT]);
  closesocket(client);
  WSACloseEvent(event);
}

}  // namespace
