// WSAIoctl as Windows answers it, with and without an OVERLAPPED: each case states the Windows
// behaviour it checks, and passes on Windows as on our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/platform/tracked_sockets.h"

using namespace kestrum::test;

namespace {

constexpr ULONG_PTR kKey = 123;
constexpr DWORD kUnset = 0xdeadbeef;

class WsaIoctlConformance : public TrackedSockets {
 protected:
  void SetUp() override {
    s_ = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_NE(INVALID_SOCKET, s_);
    ASSERT_TRUE(port_.Bind(s_, kKey));
  }
  WSAOVERLAPPED Fresh() {
    WSAOVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    return o;
  }

  SOCKET s_ = INVALID_SOCKET;
  CompletionPort port_;
};

// A control Windows does at once.
struct AtOnceCase {
  const char* name;
  DWORD code;
  bool input;       // takes a u_long of 1 in
  bool extension;   // takes the ConnectEx identifier in and a function pointer out
  DWORD size;       // what the call returns in *returned
};

const AtOnceCase kAtOnce[] = {
    {"Fionbio", static_cast<DWORD>(FIONBIO), true, false, 0},
    {"Fionread", static_cast<DWORD>(FIONREAD), false, false, 4},
    {"ExtensionLookup", SIO_GET_EXTENSION_FUNCTION_POINTER, false, true, sizeof(void*)},
};

class WsaIoctlAtOnce : public WsaIoctlConformance, public ::testing::WithParamInterface<AtOnceCase> {};

// Windows: with an OVERLAPPED the control succeeds at once, clears the last error, returns its
// size, and queues a 0-byte packet for the port all the same.
TEST_P(WsaIoctlAtOnce, SucceedsAndQueuesAnEmptyPacket) {
  const AtOnceCase& c = GetParam();
  u_long one = 1;
  GUID id = WSAID_CONNECTEX;
  void* out[2] = {};
  LPVOID in = c.input ? static_cast<LPVOID>(&one) : c.extension ? static_cast<LPVOID>(&id) : nullptr;
  const DWORD in_length = c.input ? static_cast<DWORD>(sizeof(ULONG)) : c.extension ? sizeof id : 0;
  LPVOID out_buffer = c.input ? nullptr : static_cast<LPVOID>(out);
  const DWORD out_length = c.input ? 0 : sizeof out[0];
  WSAOVERLAPPED overlapped = Fresh();
  DWORD size = kUnset;
  WSASetLastError(12345);
  ASSERT_EQ(0, WSAIoctl(s_, c.code, in, in_length, out_buffer, out_length, &size, &overlapped, nullptr));
  EXPECT_EQ(0, WSAGetLastError());
  EXPECT_EQ(c.size, size);
  const Packet p = port_.Next(kPromptMs);
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
  EXPECT_EQ(0u, p.bytes);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(&overlapped, p.overlapped);
}

INSTANTIATE_TEST_SUITE_P(Controls, WsaIoctlAtOnce, ::testing::ValuesIn(kAtOnce),
                         [](const ::testing::TestParamInfo<AtOnceCase>& info) { return info.param.name; });

// Codes that no socket takes (0x667e is FIONBIO's number with the wrong direction bits).
class WsaIoctlUnknown : public WsaIoctlConformance, public ::testing::WithParamInterface<DWORD> {};

// Windows: an unknown code fails with WSAEOPNOTSUPP and a returned size of 0.
TEST_P(WsaIoctlUnknown, FailsWithOperationNotSupported) {
  DWORD size = kUnset;
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s_, GetParam(), nullptr, 0, nullptr, 0, &size, nullptr, nullptr));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  EXPECT_EQ(0u, size);
}

// Windows: with an OVERLAPPED it pends, leaves the size alone, and its packet carries
// ERROR_NOT_SUPPORTED.
TEST_P(WsaIoctlUnknown, WithAnOverlappedPendsAndCompletesNotSupported) {
  WSAOVERLAPPED overlapped = Fresh();
  DWORD size = kUnset;
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s_, GetParam(), nullptr, 0, nullptr, 0, &size, &overlapped, nullptr));
  EXPECT_EQ(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_EQ(kUnset, size);
  const Packet p = port_.Next(kPromptMs);
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), p.error);
  EXPECT_EQ(0u, p.bytes);
  EXPECT_EQ(kKey, p.key);
  EXPECT_EQ(&overlapped, p.overlapped);
}

INSTANTIATE_TEST_SUITE_P(Codes, WsaIoctlUnknown, ::testing::Values(0xdeadbeefu, 0x667eu));

// Windows: a lookup of an unknown identifier with an OVERLAPPED fails with WSAEINVAL at once,
// leaves the size alone and queues no packet.
TEST_F(WsaIoctlConformance, AFailedLookupLeavesTheSizeAndQueuesNothing) {
  GUID bogus = {0xdeadbeef, 0, 0, {0}};
  void* function = nullptr;
  WSAOVERLAPPED overlapped = Fresh();
  DWORD size = kUnset;
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s_, SIO_GET_EXTENSION_FUNCTION_POINTER, &bogus, sizeof bogus, &function,
                                   sizeof function, &size, &overlapped, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(kUnset, size);
  EXPECT_FALSE(port_.Next(0).dequeued);
}

// Windows: with an OVERLAPPED but no place for the size, the call fails with WSAEFAULT.
TEST_F(WsaIoctlConformance, AnOverlappedControlWithoutASizeIsAFault) {
  u_long one = 1;
  WSAOVERLAPPED overlapped = Fresh();
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s_, static_cast<DWORD>(FIONBIO), &one, sizeof(ULONG), nullptr, 0, nullptr,
                                   &overlapped, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

}  // namespace
