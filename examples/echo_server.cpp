// A TCP echo server on a task queue. A listening task keeps one accept pending; each accepted
// connection is a task of its own that sends back what it receives until the peer closes, or
// until it has been idle for 30 s. Workers run the handlers, one at a time per task, so a task
// needs no lock of its own.
//
// A server runs out of descriptors (`ulimit -n`) long before it runs out of anything else. The
// listener makes the socket for the next accept before it takes on a connection: when none can
// be made, the connection just accepted is closed at once (refused: its descriptor goes to the
// next accept), and when an accept fails, it is tried again after a short pause. So the server
// holds what it can, refuses the rest, and takes new connections again as others close.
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
bool HoldsSocket(const CAsyncSocket& s) {
  return s.GetIOHandle() != reinterpret_cast<void*>(static_cast<ULONG_PTR>(INVALID_SOCKET));
}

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
// the accept again, with a fresh socket made first.
class Listener : public CTask {
 public:
  explicit Listener(CTaskQueue* queue) : CTask(queue), m_record(new AcceptRecord(this)) {}

  bool Open(unsigned short port) {
    if (m_socket.Create() != 0 || m_socket.SetReuseAddr(1) != 0 ||
        m_socket.Bind(htonl(INADDR_LOOPBACK), port) != 0 || m_socket.Listen(kBacklog) != 0 ||
        !AttachIOHandle(m_socket.GetIOHandle()))
      return false;
    EnterCriticalSection(GetTaskLock());
    const bool accepting = AcceptNext();
    LeaveCriticalSection(GetTaskLock());
    return accepting;
  }
  void OnIOComplete(CIOOverlapped* done) override {
    if (done->m_dwError != 0) {
      // The accept socket may be spoilt: make a new one after a pause.
      m_record->socket.Destroy();
      Pause(done->m_dwError);
      return;
    }
    const SOCKET accepted = m_record->socket.Detach();
    if (m_record->socket.Create() != 0) {
      // No descriptor for the next accept: refuse this connection and let the next accept
      // have its descriptor.
      if (!m_bRefusing) std::fprintf(stderr, "out of descriptors: refusing connections\n");
      m_bRefusing = true;
      ++m_nRefused;
      closesocket(accepted);
    } else {
      if (m_bRefusing) std::fprintf(stderr, "accepting again (%ld refused)\n", m_nRefused);
      m_bRefusing = false;
      // The accepted socket takes the listener's properties before it is used.
      SOCKET listener = static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(m_socket.GetIOHandle()));
      setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                 sizeof listener);
      auto* connection = new EchoConnection(GetTaskQueue(), static_cast<unsigned int>(accepted));
      connection->Start();
      connection->Release();  // the queue holds it while it is registered
    }
    AcceptNext();
  }
  void OnTimeout(unsigned long, unsigned long) override { AcceptNext(); }  // the pause is over
  void OnShutdown() override {
    m_socket.Destroy();
    m_record->Release();
  }

 private:
  static const int kBacklog = 1024;  // a flood waits here to be taken or refused, not in SYN retries
  static const unsigned long kPauseMs = 100;

  struct AcceptRecord : CIOOverlapped {
    explicit AcceptRecord(CTask* task) : CIOOverlapped(task, nullptr) {}
    CAsyncTCPSocket socket;
    char addresses[2 * kAddressLength];
  };

  // Starts the next accept; when it cannot start, tries again after a pause. False when it
  // did not start now.
  bool AcceptNext() {
    if (!HoldsSocket(m_record->socket)) {
      const int error = m_record->socket.Create();
      if (error != 0) return Pause(static_cast<unsigned long>(error));
    }
    // No first data is waited for: the accept completes as the connection is made.
    const int error = m_socket.AcceptEx(&m_record->socket, m_record->addresses, 0, kAddressLength,
                                        kAddressLength, m_record);
    if (Started(error)) {
      if (m_bPaused) std::fprintf(stderr, "accepting again\n");
      m_bPaused = false;
      return true;
    }
    m_record->socket.Destroy();
    return Pause(static_cast<unsigned long>(error));
  }
  bool Pause(unsigned long error) {
    if (!m_bPaused) std::fprintf(stderr, "accept failed (error %lu); trying again in %lu ms\n", error, kPauseMs);
    m_bPaused = ScheduleTimeout(kPauseMs, 0, 0) != 0;
    return false;
  }

  CAsyncTCPSocket m_socket;
  AcceptRecord* m_record;
  bool m_bRefusing = false;
  bool m_bPaused = false;
  long m_nRefused = 0;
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
