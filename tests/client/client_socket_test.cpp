// The blocking client against a plain echo server on loopback: connect with its time-outs,
// send and receive with theirs, the trace on a send time-out, bind, and the refusals.
#include "client/client_socket.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "tests/client/echo_server.h"
#include "tests/netns/netns.h"
#include "tests/support/loopback.h"

using kestrum::clienttest::EchoServer;

namespace {

const unsigned long kLoopback = htonl(INADDR_LOOPBACK);
// Generous: a loaded two-core machine may stall a thread for seconds.
const unsigned long kPromptMs = 20000;

class Traces {
 public:
  Traces() { kestrum::testing::SetDebugOutputSink(&Collect, this); }
  ~Traces() { kestrum::testing::SetDebugOutputSink(nullptr, nullptr); }
  std::vector<std::string> texts;

 private:
  static void Collect(const char* text, void* context) { static_cast<Traces*>(context)->texts.push_back(text); }
};

// A loopback port where nobody listens.
unsigned short FreePort() { return ntohs(kestrum::test::FreePort().sin_port); }

TEST(ClientSocket, ConnectsSendsAndReceivesTheEcho) {
  EchoServer server(EchoServer::kEcho);
  ASSERT_TRUE(server.Ok());
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.SetNoDelay(1));
  ASSERT_EQ(0, client.Connect(kLoopback, server.Port(), kPromptMs));
  char text[] = "hello, echo";
  unsigned long sent = 0;
  ASSERT_EQ(0, client.Send(text, sizeof text, &sent, kPromptMs));
  EXPECT_EQ(sizeof text, sent);
  std::string back;
  while (back.size() < sizeof text) {
    char buffer[64];
    unsigned long received = 0;
    ASSERT_EQ(0, client.Receive(buffer, sizeof buffer, &received, kPromptMs));
    ASSERT_GT(received, 0u);
    back.append(buffer, received);
  }
  EXPECT_EQ(std::string(text, sizeof text), back);
  EXPECT_EQ(0, client.Shutdown());
}

TEST(ClientSocket, RefusedConnectReportsItsErrorAtOnce) {
  const unsigned short port = FreePort();
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  // A time-out far beyond the test's own bound: waiting it out would be the fault.
  EXPECT_EQ(WSAECONNREFUSED, client.Connect(kLoopback, port, 60000));
  EXPECT_NE(INVALID_SOCKET, client.GetHandle());  // still open; the caller destroys it
}

TEST(ClientSocket, ConnectToDroppedSynsReturnsAfterTheTimeOut) {
  KESTRUM_REQUIRE_NETNS();
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddIsolatedHost();
  ASSERT_TRUE(network.Ok()) << network.Error();
  if (host.AddDropRule("input", "tcp dport 4099") < 0) {
    GTEST_SKIP() << "no nftables rule could be made: " << network.Error();
  }
  int result = 0;
  DWORD elapsed = 0;
  ASSERT_TRUE(host.Run([&] {
    // A listener is there: only the rule keeps the handshake from completing.
    CClientSocket listener;
    listener.Create();
    listener.Bind(kLoopback, 4099);
    listen(listener.GetHandle(), 4);
    CClientSocket client;
    client.Create();
    const DWORD start = GetTickCount();
    result = client.Connect(kLoopback, 4099, 1500);
    elapsed = GetTickCount() - start;
  }));
  EXPECT_EQ(-1, result);
  EXPECT_GE(elapsed, 1450u);
  EXPECT_LT(elapsed, kPromptMs);
}

TEST(ClientSocket, ReceiveTimesOutQuietlyAndReportsTheClose) {
  EchoServer server(EchoServer::kManual);
  ASSERT_TRUE(server.Ok());
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.Connect(kLoopback, server.Port(), kPromptMs));
  ASSERT_TRUE(server.WaitAccepted(1));
  Traces traces;
  char buffer[16];
  unsigned long received = 99;
  EXPECT_EQ(0, client.Receive(buffer, sizeof buffer, &received, 100));
  EXPECT_EQ(0u, received);
  EXPECT_TRUE(traces.texts.empty());

  server.CloseClient(0);
  received = 99;
  EXPECT_EQ(-1, client.Receive(buffer, sizeof buffer, &received, kPromptMs));
  EXPECT_EQ(0u, received);
}

TEST(ClientSocket, ALengthBeyondIntMaxIsClampedNotNarrowed) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows checks that the whole buffer is writable memory (WSAEFAULT) before it receives";
#else
  EchoServer server(EchoServer::kManual);
  ASSERT_TRUE(server.Ok());
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.Connect(kLoopback, server.Port(), kPromptMs));
  ASSERT_TRUE(server.WaitAccepted(1));
  ASSERT_TRUE(server.SendToClient(0, "five!", 5));
  // Narrowed, 0x80000000 would become a negative count and fail with WSAEFAULT; clamped, the
  // receive takes the 5 bytes that are there (the buffer is only ever written that far). The
  // kernel still wants the whole range inside the address space, which a stack buffer near its
  // top may not have: the buffer comes from the heap, far below.
  std::vector<char> buffer(16);
  unsigned long received = 0;
  EXPECT_EQ(0, client.Receive(buffer.data(), 0x80000000ul, &received, kPromptMs));
  EXPECT_EQ(5u, received);
#endif
}

TEST(ClientSocket, SendToAFullWindowTimesOutWithItsTrace) {
  EchoServer server(EchoServer::kManual, 4096);  // never reads
  ASSERT_TRUE(server.Ok());
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.SetSendBufferSize(8192));
  ASSERT_EQ(0, client.Connect(kLoopback, server.Port(), kPromptMs));
  Traces traces;
  std::vector<char> chunk(1024, 'x');
  unsigned long sent = 1;
  int result = 0;
  size_t total = 0;
  // Small chunks: each fits the room that writability promises, so no send blocks.
  while (sent > 0 && total < (64u << 20)) {
    result = client.Send(chunk.data(), static_cast<unsigned long>(chunk.size()), &sent, 200);
    ASSERT_EQ(0, result);
    total += sent;
  }
  EXPECT_EQ(0u, sent);
  ASSERT_FALSE(traces.texts.empty());
  EXPECT_EQ("Kestrum Report : Send Timeout\n", traces.texts.back());
}

TEST(ClientSocket, BindToAnAddressInUseLeavesNoSocket) {
  CClientSocket first;
  ASSERT_EQ(0, first.Create());
  ASSERT_EQ(0, first.Bind(kLoopback, 0));
  sockaddr_in name = {};
  int length = sizeof name;
  ASSERT_EQ(0, getsockname(first.GetHandle(), reinterpret_cast<sockaddr*>(&name), &length));
  ASSERT_EQ(0, listen(first.GetHandle(), 1));
  CClientSocket second;
  ASSERT_EQ(0, second.Create());
  EXPECT_EQ(WSAEADDRINUSE, second.Bind(kLoopback, ntohs(name.sin_port)));
  EXPECT_EQ(INVALID_SOCKET, second.GetHandle());
}

TEST(ClientSocket, PlaceholdersMoveNothingAndDestroyIsRepeatable) {
  EchoServer server(EchoServer::kSink);
  ASSERT_TRUE(server.Ok());
  CClientSocket client;
  ASSERT_EQ(0, client.Create());
  ASSERT_EQ(0, client.Connect(kLoopback, server.Port(), kPromptMs));
  char buffer[8] = "abcdefg";
  CClientSocket& base = client;
  EXPECT_EQ(0, base.Send(buffer, sizeof buffer, kPromptMs));
  EXPECT_EQ(0, base.Receive(buffer, sizeof buffer, 10));
  unsigned long sent = 0;
  ASSERT_EQ(0, client.Send(buffer, 1, &sent, kPromptMs));
  EXPECT_EQ("a", server.WaitReceived(1));  // only the real send arrived
  client.Destroy();
  client.Destroy();
  EXPECT_EQ(INVALID_SOCKET, client.GetHandle());
  EXPECT_EQ(WSAENOTSOCK, client.Send(buffer, 1, &sent, 10));
}

}  // namespace
