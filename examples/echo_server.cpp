// A TCP echo server on a task queue. A listening task keeps one accept pending; each accepted
// connection is a task of its own that sends back what it receives until the peer closes, or
// until it has been idle for 30 s. Workers run the handlers, one at a time per task, so a task
// needs no lock of its own.
//
//   echo_server [--port P] [--connections N]
//
// It exits once N connections have closed; without N it serves until killed. Try it with
// `nc 127.0.0.1 9000`.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"   // Winsock and events: WSAStartup, CreateEvent
#include "tasks/async_socket.h"  // CAsyncTCPSocket: AcceptEx, Send, Receive
#include "tasks/task_queue.h"    // CTaskQueue, CTask

namespace {

const unsigned long kAddressLength = sizeof(sockaddr_in) + 16;  // what AcceptEx asks for
const unsigned long kIdleMs = 30000;
LONG g_connections = 0;  // connections to serve before exiting; 0: for ever
HANDLE g_allClosed;
bool Started(int result) { return result == 0 || result == WSA_IO_PENDING; }

// One accepted connection: receive, send it all back, receive again. One operation is in
// flight at a time, so one record serves them all. The record holds a reference to the task,
// so OnShutdown gives it back, or the task would never be freed.
class EchoConnection : public CTask {
 public:
  EchoConnection(CTaskQueue* queue, unsigned int socket) : CTask(queue), m_record(new CIOOverlapped(this, nullptr)) {
    m_socket.Attach(socket);
  }
  void Start() {
    EnterCriticalSection(GetTaskLock());  // handlers may run as soon as the handle is attached
    if (AttachIOHandle(m_socket.GetIOHandle())) ReceiveNext(); else Shutdown();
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
  void OnTimeout(unsigned long, unsigned long) override { Shutdown(); }  // idle too long
  void OnShutdown() override {
    m_socket.Destroy();  // a pending operation ends; its packet is dropped after shutdown
    m_record->Release();
    if (InterlockedDecrement(&g_connections) == 0) SetEvent(g_allClosed);  // never from 0
  }

 private:
  void ReceiveNext() {
    DeleteTimeout(0, 0, 1);  // this task's time-out, if any, is set anew
    ScheduleTimeout(kIdleMs, 0, 0);
    WSABUF buffer{sizeof m_buffer, m_buffer};
    if (!Started(m_socket.Receive(&buffer, 1, nullptr, m_record))) Shutdown();
  }

  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_record;
  char m_buffer[16384];
};

// The listening socket with one AcceptEx pending; each completion starts a connection task and
// the accept again, with a fresh socket.
class Listener : public CTask {
 public:
  explicit Listener(CTaskQueue* queue) : CTask(queue), m_record(new AcceptRecord(this)) {}

  bool Open(unsigned short port) {
    if (m_socket.Create() != 0 || m_socket.SetReuseAddr(1) != 0 ||
        m_socket.Bind(htonl(INADDR_LOOPBACK), port) != 0 || m_socket.Listen(64) != 0 ||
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
      auto* connection = new EchoConnection(GetTaskQueue(), static_cast<unsigned int>(accepted));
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

  CAsyncTCPSocket m_socket;
  AcceptRecord* m_record;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 9000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--connections")) g_connections = std::atol(argv[i + 1]);
  }
  g_allClosed = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset, not signalled

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  CTaskQueue queue;
  auto* listener = queue.Create(2) ? new Listener(&queue) : nullptr;  // two worker threads
  const bool listening = listener != nullptr && listener->Open(port);
  if (listener != nullptr) listener->Release();  // the queue holds it until Destroy
  if (!listening) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  WaitForSingleObject(g_allClosed, INFINITE);
  queue.Destroy();  // shuts the listener and any open connection down, then stops the workers
  WSACleanup();
  return 0;
}
