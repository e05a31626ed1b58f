// A TCP echo server on a task queue. A listening task keeps one accept pending; each accepted
// connection is a task of its own that sends back what it receives, and is closed when the
// peer closes or after --idle seconds without data. The workers run every handler, one at a
// time per task, so a task needs no lock of its own.
//
//   echo_server [--port P] [--workers W] [--idle S] [--clients N]
//
// With --clients N (the default, 4) it also connects N clients from this process with plain
// blocking sockets, checks that each gets its message back intact, and exits: 0 when all did.
// With --clients 0 it serves until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"      // Winsock: WSAStartup, socket, connect, send, recv
#include "tasks/async_socket.h"     // CAsyncTCPSocket: AcceptEx, Send, Receive
#include "tasks/task_queue.h"       // CTaskQueue, CTask

namespace {

const unsigned long kLoopback = 0x7F000001;  // 127.0.0.1, host order (the calls take network order)
const unsigned long kAddressLength = sizeof(sockaddr_in) + 16;  // what AcceptEx asks for
const unsigned long kIdleKey = 1;

bool Started(int result) { return result == 0 || result == WSA_IO_PENDING; }

// One accepted connection: receive, send it all back, receive again. One operation is in
// flight at a time, so one record serves them all. The record holds a reference to the task,
// so OnShutdown gives it back, or the task would never be freed.
class EchoConnection : public CTask {
 public:
  EchoConnection(CTaskQueue* queue, unsigned int socket, unsigned long idleMs)
      : CTask(queue), m_idleMs(idleMs), m_record(new CIOOverlapped(this, nullptr)) {
    m_socket.Attach(socket);
  }

  void Start() {
    EnterCriticalSection(GetTaskLock());  // handlers may run as soon as the handle is attached
    if (!AttachIOHandle(m_socket.GetIOHandle())) {
      Shutdown();
    } else {
      ReceiveNext();
    }
    LeaveCriticalSection(GetTaskLock());
  }

  void OnIOComplete(CIOOverlapped* done) override {
    if (done->m_dwError != 0 || (done->m_nIOType == CIOOverlapped::IO_RECEIVE && done->m_dwBytes == 0)) {
      Shutdown();  // an error, or the peer closed its side
    } else if (done->m_nIOType == CIOOverlapped::IO_RECEIVE) {
      WSABUF buffer{done->m_dwBytes, m_buffer};
      // A send completes only once every byte is taken, so nothing is left to resend.
      if (!Started(m_socket.Send(&buffer, 1, nullptr, m_record))) Shutdown();
    } else {
      ReceiveNext();
    }
  }

  void OnTimeout(unsigned long, unsigned long) override {
    std::printf("connection %ld idle, closed\n", GetTaskId());
    Shutdown();
  }

  void OnShutdown() override {
    m_socket.Destroy();   // a pending operation ends; its packet is dropped after shutdown
    m_record->Release();
  }

 private:
  void ReceiveNext() {
    DeleteTimeout(kIdleKey, 0, 3);  // this task's idle time-out, if any
    ScheduleTimeout(m_idleMs, kIdleKey, 0);
    WSABUF buffer{sizeof m_buffer, m_buffer};
    if (!Started(m_socket.Receive(&buffer, 1, nullptr, m_record))) Shutdown();
  }

  const unsigned long m_idleMs;
  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_record;
  char m_buffer[16384];
};

// The listening socket with one AcceptEx pending; each completion starts a connection task and
// the accept again, with a fresh socket.
class Listener : public CTask {
 public:
  Listener(CTaskQueue* queue, unsigned long idleMs)
      : CTask(queue), m_idleMs(idleMs), m_record(new AcceptRecord(this)) {}

  bool Open(unsigned short port) {
    if (m_socket.Create() != 0 || m_socket.SetReuseAddr(1) != 0 ||
        m_socket.Bind(htonl(kLoopback), port) != 0 || m_socket.Listen(64) != 0 ||
        !AttachIOHandle(m_socket.GetIOHandle()))
      return false;
    EnterCriticalSection(GetTaskLock());
    const bool accepting = AcceptNext();
    LeaveCriticalSection(GetTaskLock());
    return accepting;
  }

  void OnIOComplete(CIOOverlapped* done) override {
    if (done->m_dwError == 0) {
      // The accepted socket takes the listener's properties before it is used.
      SOCKET listener = static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(m_socket.GetIOHandle()));
      SOCKET accepted = m_record->socket.Detach();
      setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                 sizeof listener);
      auto* connection = new EchoConnection(GetTaskQueue(), static_cast<unsigned int>(accepted), m_idleMs);
      connection->Start();
      connection->Release();  // the queue holds it while it is registered
    }
    if (!AcceptNext()) std::fprintf(stderr, "accept failed; no more connections\n");
  }

  void OnShutdown() override {
    m_socket.Destroy();
    m_record->Release();
  }

 private:
  struct AcceptRecord : CIOOverlapped {
    explicit AcceptRecord(CTask* task) : CIOOverlapped(task, nullptr) {}
    CAsyncTCPSocket socket;
    char addresses[2 * kAddressLength];
  };

  bool AcceptNext() {
    // No first data is waited for: the accept completes as the connection is made.
    return m_record->socket.Create() == 0 &&
           Started(m_socket.AcceptEx(&m_record->socket, m_record->addresses, 0, kAddressLength,
                                     kAddressLength, m_record));
  }

  const unsigned long m_idleMs;
  CAsyncTCPSocket m_socket;
  AcceptRecord* m_record;
};

// A plain blocking client: connects, sends its message, reads the same number of bytes back.
bool EchoOnce(unsigned short port, const std::string& message) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(kLoopback);
  std::string echo(message.size(), '\0');
  size_t got = 0;
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
            send(s, message.data(), static_cast<int>(message.size()), 0) == static_cast<int>(message.size());
  while (ok && got < echo.size()) {
    const int n = recv(s, &echo[got], static_cast<int>(echo.size() - got), 0);
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  closesocket(s);
  return ok && echo == message;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 9000;
  int workers = 2;
  int idleSeconds = 30;
  int clients = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--workers")) workers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--idle")) idleSeconds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  CTaskQueue queue;
  if (!queue.Create(workers)) {
    std::fprintf(stderr, "the task queue could not start\n");
    return 1;
  }
  auto* listener = new Listener(&queue, static_cast<unsigned long>(idleSeconds) * 1000);
  const bool listening = listener->Open(port);
  listener->Release();  // the queue holds it until Destroy shuts it down
  if (!listening) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    queue.Destroy();
    WSACleanup();
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);

  if (clients == 0) {
    for (;;) Sleep(INFINITE);  // serve until killed
  }
  std::vector<std::thread> threads;
  std::vector<char> intact(static_cast<size_t>(clients), 0);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      intact[static_cast<size_t>(i)] = EchoOnce(port, "hello from client " + std::to_string(i + 1));
    });
  }
  int good = 0;
  for (int i = 0; i < clients; ++i) {
    threads[static_cast<size_t>(i)].join();
    std::printf("client %d: %s\n", i + 1, intact[static_cast<size_t>(i)] ? "echo intact" : "FAILED");
    good += intact[static_cast<size_t>(i)];
  }

  queue.Destroy();  // shuts the listener and any open connection down, then stops the workers
  WSACleanup();
  return good == clients ? 0 : 1;
}
