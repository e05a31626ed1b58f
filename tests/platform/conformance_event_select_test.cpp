// WSAEventSelect and WSAEnumNetworkEvents as Windows records network events: each case states
// the Windows behaviour it checks, and passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/wine.h"

using namespace kestrum::test;

namespace {

constexpr long kAll = FD_ACCEPT | FD_CLOSE | FD_CONNECT | FD_OOB | FD_READ | FD_WRITE;
constexpr int kUntouched = 0x5a5a5a5a;

class EventSelectConformance : public TrackedSockets {
 protected:
  void SetUp() override {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event_);
  }
  void TearDown() override {
    TrackedSockets::TearDown();
    CloseHandle(event_);
  }

  void Select(SOCKET s, long events) { ASSERT_EQ(0, WSAEventSelect(s, event_, events)); }

  // Waits for the event and enumerates: exactly `expected` is reported, the first of them (the
  // lowest bit) with `error` unless that is -1.
  void Expect(SOCKET s, long expected, int error = 0) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs)) << "expected events " << expected;
    WSANETWORKEVENTS found;
    ASSERT_EQ(0, WSAEnumNetworkEvents(s, event_, &found));
    EXPECT_EQ(expected, found.lNetworkEvents);
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      if (!(expected & (1L << bit))) continue;
      if (error != -1) {
        EXPECT_EQ(error, found.iErrorCode[bit]) << "error of event bit " << bit;
      }
      break;
    }
  }
  // The event stays unsignalled for `wait` ms and nothing is reported.
  void ExpectNothing(SOCKET s, DWORD wait = 0) {
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event_, wait));
    WSANETWORKEVENTS found;
    ASSERT_EQ(0, WSAEnumNetworkEvents(s, event_, &found));
    EXPECT_EQ(0, found.lNetworkEvents);
  }
  // A non-blocking client and its accepted peer.
  void Pair(SOCKET* client, SOCKET* server) {
    ConnectedPair(client, server);
    u_long nonblocking = 1;
    ASSERT_EQ(0, ioctlsocket(*client, FIONBIO, &nonblocking));
  }

  HANDLE event_ = nullptr;

 public:
  // For the cases' functions.
  SOCKET NewPair(SOCKET* client) {
    SOCKET server = INVALID_SOCKET;
    Pair(client, &server);
    return server;
  }
  SOCKET NewListener() { return Listener(); }
  SOCKET NewSocket() { return Track(socket(AF_INET, SOCK_STREAM, 0)); }
  void SelectFor(SOCKET s, long events) { Select(s, events); }
  // Stops tracking s, for a case that closes it itself.
  SOCKET Untracked(SOCKET s) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it) {
      if (*it == s) {
        opened_.erase(it);
        break;
      }
    }
    return s;
  }
};

// One event made to happen on a selected socket.
struct RecordedCase {
  const char* name;
  long selection;
  long expected;
  // Makes the socket, selects it for `selection` and makes the event happen; returns the socket.
  SOCKET (*happen)(EventSelectConformance& fixture, long selection);
};

class EventNotReportedAgain : public EventSelectConformance,
                              public ::testing::WithParamInterface<RecordedCase> {};

const RecordedCase kRecordedCases[] = {
    {"Write", kAll, FD_WRITE,
     [](EventSelectConformance& f, long selection) {
       SOCKET client;
       SOCKET server = f.NewPair(&client);
       f.SelectFor(server, selection);  // an accepted socket reports no FD_CONNECT
       return server;
     }},
    {"Read", kAll & ~FD_WRITE, FD_READ,
     [](EventSelectConformance& f, long selection) {
       SOCKET client;
       SOCKET server = f.NewPair(&client);
       f.SelectFor(server, selection);
       EXPECT_EQ(5, send(client, "data", 5, 0));
       return server;
     }},
    {"Oob", kAll & ~FD_WRITE, FD_OOB,
     [](EventSelectConformance& f, long selection) {
       SOCKET client;
       SOCKET server = f.NewPair(&client);
       f.SelectFor(server, selection);
       EXPECT_EQ(1, send(client, "a", 1, MSG_OOB));
       return server;
     }},
    {"Accept", kAll, FD_ACCEPT,
     [](EventSelectConformance& f, long selection) {
       SOCKET listener = f.NewListener();
       f.SelectFor(listener, selection);
       SOCKET client = f.NewSocket();
       sockaddr_in target = LocalName(listener);
       EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
       return listener;
     }},
    {"Close", kAll & ~FD_WRITE, FD_CLOSE,
     [](EventSelectConformance& f, long selection) {
       SOCKET client;
       SOCKET server = f.NewPair(&client);
       f.SelectFor(server, selection);
       closesocket(f.Untracked(client));
       return server;
     }},
    {"Connect", kAll, FD_CONNECT | FD_WRITE,
     [](EventSelectConformance& f, long selection) {
       SOCKET listener = f.NewListener();
       SOCKET client = f.NewSocket();
       f.SelectFor(client, selection);
       sockaddr_in target = LocalName(listener);
       const int result = connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
       EXPECT_TRUE(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
       return client;
     }},
};

// Windows: an event reported and not re-enabled since is not reported again by a new selection,
// nor by one after a cancelled selection.
TEST_P(EventNotReportedAgain, ByANewSelection) {
  const RecordedCase& c = GetParam();
  const SOCKET s = c.happen(*this, c.selection);
  ASSERT_NE(INVALID_SOCKET, s);
  Expect(s, c.expected);
  if (RunningUnderWine() && (c.expected & FD_CONNECT)) {
    // Wine's server may set the event once more just after it records a connect, with nothing
    // to report; let that signal pass, as long as it reports nothing.
    WaitForSingleObject(event_, 50);
    WSANETWORKEVENTS late;
    ASSERT_EQ(0, WSAEnumNetworkEvents(s, event_, &late));
    EXPECT_EQ(0, late.lNetworkEvents);
  }
  ExpectNothing(s);
  Select(s, c.selection);
  ExpectNothing(s);
  Select(s, 0);
  Select(s, c.selection);
  ExpectNothing(s);
}

INSTANTIATE_TEST_SUITE_P(Events, EventNotReportedAgain, ::testing::ValuesIn(kRecordedCases),
                         [](const ::testing::TestParamInfo<RecordedCase>& info) { return info.param.name; });

// Windows: WSAEnumNetworkEvents writes the error slots of the events it reports only.
TEST_F(EventSelectConformance, ErrorSlotsOfEventsNotReportedAreLeftAsTheCallerSetThem) {
  SOCKET client, server;
  Pair(&client, &server);
  Select(server, FD_WRITE | FD_READ);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  WSANETWORKEVENTS found;
  for (int& slot : found.iErrorCode) slot = kUntouched;
  ASSERT_EQ(0, WSAEnumNetworkEvents(server, event_, &found));
  ASSERT_EQ(FD_WRITE, found.lNetworkEvents);
  for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
    EXPECT_EQ(bit == FD_WRITE_BIT ? 0 : kUntouched, found.iErrorCode[bit]) << "slot " << bit;
  }
}

// Windows: a socket connected (and used) before it is selected reports FD_CONNECT and FD_WRITE.
TEST_F(EventSelectConformance, ASocketConnectedBeforeItIsSelectedReportsConnectAndWrite) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  ASSERT_EQ(5, send(client, "data", 5, 0));
  Select(client, kAll);
  Expect(client, FD_CONNECT | FD_WRITE);
  ExpectNothing(client);
}

// Windows: an event left out of a selection is reported by a later one that names it.
TEST_F(EventSelectConformance, AnEventLeftOutOfTheSelectionIsReportedByALaterOne) {
  SOCKET listener = Listener();
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  Select(client, kAll & ~FD_CONNECT);
  sockaddr_in target = LocalName(listener);
  const int result = connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ASSERT_TRUE(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
  Track(accept(listener, nullptr, nullptr));
  Expect(client, FD_WRITE);
  Select(client, kAll);
  Expect(client, FD_CONNECT);
}

// Windows: an event recorded and not yet enumerated outlives a selection that leaves it out,
// and a selection that names it again signals the event at once.
TEST_F(EventSelectConformance, ARecordedEventWaitsThroughASelectionWithoutIt) {
  SOCKET listener = Listener();
  Select(listener, FD_ACCEPT | FD_READ);
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target = LocalName(listener);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  Select(listener, FD_READ);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, 0)) << "a new selection leaves the event set";
  ResetEvent(event_);
  Select(listener, FD_READ);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event_, 0));
  Select(listener, FD_ACCEPT | FD_READ);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, 0));
  Expect(listener, FD_ACCEPT);
}

// Windows: shutdown(SD_BOTH) on the socket and shutdown(SD_RECEIVE) at its peer record no
// FD_CLOSE.
TEST_F(EventSelectConformance, ShutdownBothHereAndReceiveAtThePeerRecordNoClose) {
  SOCKET client, server;
  Pair(&client, &server);
  Select(server, kAll & ~FD_WRITE);
  ASSERT_EQ(0, shutdown(client, SD_RECEIVE));
  ASSERT_EQ(0, shutdown(server, SD_BOTH));
  ExpectNothing(server, kQuietMs);
}

// Windows: a connection reset by the peer is recorded as FD_CLOSE with WSAECONNABORTED.
TEST_F(EventSelectConformance, AResetIsRecordedAsCloseWithConnectionAborted) {
  SOCKET client, server;
  Pair(&client, &server);
  Select(server, kAll & ~FD_WRITE);
  const linger abort = {1, 0};
  ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort));
  closesocket(Untracked(client));
  const bool wine = RunningUnderWine();
  Expect(server, FD_CLOSE, wine ? -1 : WSAECONNABORTED);
  ExpectNothing(server);
  if (wine) GTEST_SKIP() << "Wine 8 records the reset with no error (Wine's current test expects WSAECONNABORTED)";
}

// Windows: an overlapped receive that takes data re-enables FD_READ, as recv does.
TEST_F(EventSelectConformance, AnOverlappedReceiveThatTakesDataReenablesRead) {
  SOCKET client, server;
  Pair(&client, &server);
  Select(server, FD_READ);
  ASSERT_EQ(1, send(client, "a", 1, 0));
  Expect(server, FD_READ);

  WSAOVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[8];
  WSABUF slot = {sizeof buffer, buffer};
  DWORD flags = 0;
  DWORD received = 0;
  const int result = WSARecv(server, &slot, 1, &received, &flags, &overlapped, nullptr);
  ASSERT_TRUE(result == 0 || WSAGetLastError() == WSA_IO_PENDING);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(overlapped.hEvent, kPromptMs));
  EXPECT_EQ(0u, overlapped.Internal);
  EXPECT_EQ(1u, overlapped.InternalHigh);
  ExpectNothing(server);

  ASSERT_EQ(1, send(client, "b", 1, 0));
  Expect(server, FD_READ);
  CloseHandle(overlapped.hEvent);
}

}  // namespace
