// The threaded TCP client against an echo server that this program starts on loopback.
//
//   threaded_client [--port P]
//
// CAsyncClientSocket runs a thread of its own: Connect returns at once, and each step (the
// connection made, a buffer sent, data arrived, a time-out) comes back as a callback on that
// thread. Once connected, the client posts one receive buffer for the whole echo, queues three
// buffers to send and arms a time-out as a watchdog. Exits with 0 when the echo came back
// byte for byte. P 0 (the default) takes any free port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/async_client_socket.h"  // CAsyncClientSocket and its ICallback
#include "platform/platform.h"           // sockets, threads, events and waits

char g_hello[] = "hello, ";
char g_threaded[] = "threaded ";
char g_client[] = "client";
char* const kMessages[] = {g_hello, g_threaded, g_client};
const unsigned long kWatchdogMs = 10000;

// The echo server's thread: one connection; what it reads goes back until the client closes.
DWORD WINAPI Echo(LPVOID listenerPointer) {
  const SOCKET listener = *static_cast<SOCKET*>(listenerPointer);
  const SOCKET peer = accept(listener, nullptr, nullptr);
  if (peer == INVALID_SOCKET) return 1;
  char buffer[4096];
  int received;
  bool ok = true;
  while (ok && (received = recv(peer, buffer, sizeof buffer, 0)) > 0) {
    for (int done = 0; ok && done < received;) {
      const int sent = send(peer, buffer + done, received - done, 0);
      ok = sent > 0;
      done += sent;
    }
  }
  closesocket(peer);
  return 0;
}

// Every report arrives on the socket's thread, one at a time; a report may call its socket
// (Send, Receive, RegisterTimeout...) but must not delete it. main() reads m_ok only after
// m_done is set.
class EchoCheck final : public CAsyncClientSocket::ICallback {
 public:
  EchoCheck(CAsyncClientSocket& socket, HANDLE done) : m_socket(socket), m_done(done) {
    for (char* message : kMessages) m_expected += message;
    m_echo.resize(m_expected.size());
  }
  bool Ok() const { return m_ok; }

  void OnConnectSuccessful() override {
    std::printf("connected\n");
    m_socket.RegisterTimeout(kWatchdogMs, 1, 0, 0);
    // The receive buffer first, so that no echoed byte waits for it.
    m_socket.Receive(&m_echo[0], static_cast<unsigned long>(m_echo.size()));
    // Queued, not copied: each buffer must live until OnSendSuccessfulEx hands it back.
    for (char* message : kMessages)
      m_socket.Send(message, static_cast<unsigned long>(std::strlen(message)));
  }
  void OnConnectFailed(int error) override { Finish("connect failed", error); }
  void OnSendSuccessfulEx(void* data, int length) override {
    std::printf("sent \"%.*s\"\n", length, static_cast<const char*>(data));
  }
  void OnSendFailed(int error) override { Finish("send failed", error); }
  void OnDataArrived(void*, int length) override { std::printf("%d bytes came back\n", length); }
  void OnReceiveSuccessful() override {
    m_ok = m_echo == m_expected;
    std::printf("echo \"%s\": %s\n", m_echo.c_str(), m_ok ? "intact" : "WRONG");
    Finish(nullptr, 0);
  }
  void OnReceiveFailed(int error) override { Finish("receive failed", error); }
  void OnShutdownSuccessful() override { Finish("the server closed before the whole echo", 0); }
  void OnShutdownFailed(int error) override { Finish("the connection broke", error); }
  void OnTimeout(unsigned long, unsigned long, unsigned long) override {
    Finish("no whole echo in time", 0);
  }
  // Unused here: SyncRequest and AsyncRequest run code on the socket's thread.
  unsigned long OnRequest(unsigned long, unsigned long, unsigned long) override { return 0; }
  void OnSendSuccessful() override {}
  void OnDataSended(void*, int) override {}
  void OnSendAborted(void*, int) override {}

 private:
  // The first outcome counts; what follows it (the server's close after the echo) does not.
  void Finish(const char* failure, int error) {
    if (m_finished) return;
    m_finished = true;
    if (failure != nullptr) std::fprintf(stderr, "%s (error %d)\n", failure, error);
    m_socket.UnregisterTimeout(1);
    SetEvent(m_done);
  }

  CAsyncClientSocket& m_socket;
  HANDLE m_done;
  std::string m_expected;
  std::string m_echo;
  bool m_finished = false;
  bool m_ok = false;
};

int main(int argc, char** argv) {
  unsigned short port = 0;
  if (argc == 3 && !std::strcmp(argv[1], "--port"))
    port = static_cast<unsigned short>(std::atoi(argv[2]));

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  // The server listens before the client connects, so no connect can be refused.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  address.sin_port = htons(port);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1 port %u (error %d)\n", port, WSAGetLastError());
    return 1;
  }
  HANDLE server = CreateThread(nullptr, 0, Echo, &listener, 0, nullptr);
  HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (server == nullptr || done == nullptr) return 1;
  std::printf("echo server on 127.0.0.1 port %u\n", ntohs(address.sin_port));

  bool ok = false;
  {
    CAsyncClientSocket client;
    EchoCheck check(client, done);
    // Initialize starts the socket's thread; the callback is set before anything can report.
    if (client.Initialize() == 1) {
      client.SetCallback(&check);
      int result = client.Create();
      if (result == 0) result = client.Connect(address.sin_addr.s_addr, ntohs(address.sin_port));
      // The watchdog bounds the wait once connected; this bound covers the connect as well.
      if (result != 0)
        std::fprintf(stderr, "cannot start the connect (%d)\n", result);
      else if (WaitForSingleObject(done, 2 * kWatchdogMs) != WAIT_OBJECT_0)
        std::fprintf(stderr, "no outcome\n");
      else
        ok = check.Ok();
      // Destroy closes the connection; Deinitialize stops the socket's thread, after which no
      // report can reach `check`.
      client.Destroy();
      client.Deinitialize();
    }
  }

  // The server's recv ends with the client's close; without a connection it still waits in
  // accept, and leaving main ends it.
  if (WaitForSingleObject(server, ok ? kWatchdogMs : 0) != WAIT_OBJECT_0) ok = false;
  CloseHandle(server);
  CloseHandle(done);
  closesocket(listener);
  WSACleanup();
  return ok ? 0 : 1;
}
