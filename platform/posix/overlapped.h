// Overlapped socket operations and the reactor that finishes those that must wait.
#pragma once

#include <deque>
#include <memory>
#include <unordered_map>

#include "platform/posix/sockets.h"
#include "platform/posix/sys_net.h"

namespace kestrum::platform {

// The most buffers one WSASend / WSARecv call may name.
constexpr DWORD kMaxBuffers = 64;

// Copies a WSABUF array into the POSIX form; false when it is null with a count or too long.
bool CopyBuffers(const WSABUF* in, DWORD count, sys::Buffer* out);

// Where an operation's completion goes: the port and key bound to its handle when it started,
// else whatever port the handle is bound to when it completes.
struct CompletionTarget {
  HANDLE port = nullptr;
  ULONG_PTR key = 0;
  ULONG_PTR handle = 0;
};

CompletionTarget TargetOf(ULONG_PTR handleOrSocket);

// Delivers one completion: the OVERLAPPED's status and byte count, a packet to the port (unless
// the event's low bit is set) and the event set, as many as there are.
void DeliverCompletion(const CompletionTarget& target, LPOVERLAPPED overlapped, DWORD bytes, DWORD error);

// The Win32 number that a completion packet carries for a Winsock error.
DWORD PacketError(int wsaError);

// Marks an OVERLAPPED as pending, as the system does when an operation starts.
inline void MarkPending(LPOVERLAPPED overlapped) {
  overlapped->Internal = 0x103;  // STATUS_PENDING
  overlapped->InternalHigh = 0;
}

struct PendingOp;

// The overlapped operations of one socket still waiting for readiness, in start order per
// direction. Guarded by mu, under which completions are also delivered, so that packets keep the
// operations' order; lock order: a listening socket's mu before its accept socket's, then the
// reactor's.
struct SocketIo {
  SocketIo();
  ~SocketIo();

  std::mutex mu;
  std::deque<PendingOp*> reads;   // receives, accepts, accept-with-data
  std::deque<PendingOp*> writes;  // sends, connects
  bool closed = false;            // closesocket ran: no new operation starts
  uint64_t watch_id = 0;          // reactor registration, 0 when none
  int watched[SocketState::kMaxDescriptors];
  int watched_count = 0;
};

// One epoll thread for the process, started on the first operation that has to wait. It only
// watches: the work is done by ProgressSocketIo under the socket's lock.
class Reactor {
 public:
  static Reactor& Instance();

  // Watches every descriptor of the socket not yet watched. Caller holds socket.io->mu.
  bool Watch(const std::shared_ptr<SocketState>& socket);
  // Stops watching the socket and drops the reactor's reference. Caller holds socket.io->mu.
  void Unwatch(SocketState& socket);
  // Forgets which descriptors are watched, so that the next Watch adds them all again: after
  // they were replaced under the same number (AcceptEx, DisconnectEx) or a companion came or
  // went (a closed description leaves epoll by itself). Caller holds socket.io->mu.
  void ForgetDescriptors(SocketState& socket);

 private:
  Reactor();
  void Run();

  int epoll_fd_ = -1;
  std::mutex mu_;  // guards next_id_ and sockets_
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<SocketState>> sockets_;
};

// Carries on the socket's waiting operations after the reactor saw `events` (epoll bits).
void ProgressSocketIo(const std::shared_ptr<SocketState>& socket, uint32_t events);

// Completes each waiting operation once with ERROR_OPERATION_ABORTED, stops watching the socket
// and refuses new operations; closesocket calls it while the descriptors are still open.
void CancelSocketIo(SocketState& socket);

// Keeps one descriptor of the process in reserve, so that AcceptEx can accept at the
// descriptor limit into an accept socket made before (listen and AcceptEx call it).
void ReserveAcceptDescriptor();

// The ConnectEx and DisconnectEx that SIO_GET_EXTENSION_FUNCTION_POINTER hands out.
LPFN_CONNECTEX ConnectExFunction();
LPFN_DISCONNECTEX DisconnectExFunction();

}  // namespace kestrum::platform
