// Windows clears the last error of a Winsock call that succeeds: each case makes one such call
// with a stale last error set, on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/support/loopback.h"
#include "tests/platform/tracked_sockets.h"

using namespace kestrum::test;

namespace {

// Runs a table of Winsock calls, each as its own test case, and checks that a call that succeeds
// leaves the last error at 0. The fixture opens the sockets, the test sets this stale non-zero
// value, and the chosen entry of kCalls then makes its call on those sockets. Entries are plain
// function pointers without captures, so a socket they open gets back to the running fixture
// through a static pointer. A separate test at the end covers a failing call and which of its
// arguments is checked first.
constexpr int kStale = 12345;

// Sockets for the calls: a connected stream pair and two bound datagram sockets.
struct Endpoints {
  SOCKET client;
  SOCKET server;
  SOCKET udp;
  SOCKET udp_peer;
};

struct SucceedingCall {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Makes the call; true when it succeeded. May open sockets through `track`.
  bool (*call)(const Endpoints& e, SOCKET (*track)(SOCKET));
};

// GoogleTest builds a new fixture for each entry, so a socket that one call makes non-blocking or
// gives a linger time is not seen by the next.
class LastErrorConformance : public TrackedSockets, public ::testing::WithParamInterface<SucceedingCall> {
 protected:
  void SetUp() override {
    ConnectedPair(&e_.client, &e_.server);
    e_.udp = Track(BoundUdp());
    e_.udp_peer = Track(BoundUdp());
    ASSERT_NE(INVALID_SOCKET, e_.udp);
    ASSERT_NE(INVALID_SOCKET, e_.udp_peer);
    // Must be set before the test body runs, since TrackFromCase goes through it. Each SetUp
    // overwrites the pointer left by the case before.
    current_ = this;
  }
  // Static, so that its address fits the plain function pointer the entries take; a member
  // function would need an object.
  static SOCKET TrackFromCase(SOCKET s) { return current_->Track(s); }

  Endpoints e_{};
  // One pointer is enough because the cases run one after another in a process.
  static LastErrorConformance* current_;
};

LastErrorConformance* LastErrorConformance::current_ = nullptr;

// True only if the whole text went out, without its terminating null: "ab" must give 2.
bool Queue(SOCKET from, SOCKET to, const char* text) { return SendTo(from, to, text) == static_cast<int>(std::strlen(text)); }

const SucceedingCall kCalls[] = {
    {"socket", [](const Endpoints&, SOCKET (*track)(SOCKET)) {
       // Tracking comes between the call and the check of the last error, so it must not change
       // that value.
       return track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET;
     }},
    {"WSASocket", [](const Endpoints&, SOCKET (*track)(SOCKET)) {
       return track(WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED)) != INVALID_SOCKET;
     }},
    {"getsockopt", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       int value = 0;
       int length = sizeof value;
       return getsockopt(e.client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length) == 0;
     }},
    {"setsockopt", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       const linger value = {1, 5};
       return setsockopt(e.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) == 0;
     }},
    {"ioctlsocket", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       u_long nonblocking = 1;
       return ioctlsocket(e.client, FIONBIO, &nonblocking) == 0;
     }},
    {"WSAIoctlFionread", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       // The count comes back through the output buffer. Its value is not checked, only that the
       // call succeeds.
       DWORD pending = 0xdeadbeef;
       DWORD returned = 0;
       return WSAIoctl(e.client, FIONREAD, nullptr, 0, &pending, sizeof pending, &returned, nullptr, nullptr) == 0;
     }},
    {"WSAIoctlExtension", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       GUID id = WSAID_CONNECTEX;
       LPFN_CONNECTEX function = nullptr;
       DWORD returned = 0;
       return WSAIoctl(e.client, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                       &returned, nullptr, nullptr) == 0;
     }},
    {"send", [](const Endpoints& e, SOCKET (*)(SOCKET)) { return send(e.client, "ab", 2, 0) == 2; }},
    {"recv", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       char buffer[4];
       // The send goes first so that there is data to take; recv then asks for one of the two
       // bytes.
       return send(e.client, "ab", 2, 0) == 2 && recv(e.server, buffer, 1, 0) == 1;
     }},
    {"WSASend", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       char data[] = "ab";
       WSABUF slot = {2, data};
       DWORD sent = 0;
       return WSASend(e.client, &slot, 1, &sent, 0, nullptr, nullptr) == 0 && sent == 2;
     }},
    {"WSARecv", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       char buffer[4];
       WSABUF slot = {sizeof buffer, buffer};
       DWORD received = 0;
       DWORD flags = 0;
       // Any positive count will do, because a stream may hand over the two bytes in pieces.
       return send(e.client, "ab", 2, 0) == 2 &&
              WSARecv(e.server, &slot, 1, &received, &flags, nullptr, nullptr) == 0 && received > 0;
     }},
    {"WSASendTo", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       char data[] = "ab";
       WSABUF slot = {2, data};
       DWORD sent = 0;
       sockaddr_in target = LocalName(e.udp_peer);
       // With neither an OVERLAPPED nor a completion routine, the call finishes before it returns.
       return WSASendTo(e.udp, &slot, 1, &sent, 0, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr,
                        nullptr) == 0;
     }},
    {"recvfrom", [](const Endpoints& e, SOCKET (*)(SOCKET)) {
       char buffer[4];
       sockaddr_in from;
       int length = sizeof from;
       // A datagram arrives whole, so exactly 2 is expected here, and the buffer of 4 has room for
       // it.
       return Queue(e.udp, e.udp_peer, "ab") &&
              recvfrom(e.udp_peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) == 2;
     }},
};

// Windows: the call succeeds and leaves the last error 0, whatever it was before.
TEST_P(LastErrorConformance, ASucceedingCallClearsTheLastError) {
  const SucceedingCall& c = GetParam();
  // Set right before the call, because the socket calls in SetUp may change the last error
  // themselves.
  WSASetLastError(kStale);
  ASSERT_TRUE(c.call(e_, &TrackFromCase)) << "error " << WSAGetLastError();
  EXPECT_EQ(0, WSAGetLastError());
}

INSTANTIATE_TEST_SUITE_P(Calls, LastErrorConformance, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<SucceedingCall>& info) { return info.param.name; });

// Windows: WSASendTo on a value that is no socket fails with WSAENOTSOCK before it looks at its
// other arguments (here a null count of bytes sent).
TEST(LastErrorConformanceOrder, SendToAnInvalidSocketIsNotASocketBeforeTheCountIsChecked) {
  // The data and target are well formed, which leaves the socket and the null count as the two bad
  // arguments; the error shows which one was looked at first.
  char data[] = "ab";
  WSABUF slot = {2, data};
  sockaddr_in target = Loopback(9);
  WSASetLastError(kStale);
  EXPECT_EQ(SOCKET_ERROR, WSASendTo(INVALID_SOCKET, &slot, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&target),
                                    sizeof target, nullptr, nullptr));
  // A call that failed without setting an error would leave kStale here.
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

}  // namespace
