// Overlapped socket operations and the reactor that finishes those that must wait.
//
// How a completion travels. An operation is tried at once under its socket's I/O lock; done,
// its packet is queued to the socket's port there and then. One that would block waits in the
// socket's queue, and its descriptors are watched (edge-triggered) in the epoll set of the port
// the socket is bound to, or in the reactor's own set when it is bound to none. A thread blocked
// in GetQueuedCompletionStatus on that port polls the set (only one at a time; the others sleep
// on the port); when the kernel reports the socket ready it carries on the socket's queue under
// the I/O lock, queues each finished operation's packet in start order, and returns the first
// packet itself, so the handler runs on the thread that saw the readiness. A waiter that finds
// packets queued takes them without polling, but polls the set once, without blocking, after
// every eight, so that a ready socket does not wait behind packets that handlers keep queuing.
// A packet queued by any other thread wakes a sleeping waiter, or else interrupts the poller; one
// queued by a handler is left for the handler's thread to take on its return. When no waiter has polled the port's set
// for a sweep period (all are running handlers, or none exists), the reactor thread watches the
// set in its own and polls it once it is ready, so operations progress with nobody waiting, and
// wakes a waiter for packets a handler's thread left and did not come back for.
//
// Lock order, first to last: a listening socket's SocketIo::mu, its accept socket's
// SocketIo::mu, then SocketState::mu, the selection lock (SelectMutex), the accept reserve's
// lock, a Readiness set's lock, and last a completion port's lock or an event's lock (a packet
// or SetEvent). The reactor's list of ports and the socket and handle tables are taken with no
// other lock held. Nothing is called out of a completion port while its lock is held, except
// the write that interrupts its poller.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/posix/sockets.h"
#include "platform/posix/sys_net.h"

namespace kestrum::platform {

// The most buffers one WSASend / WSARecv call may name.
constexpr DWORD kMaxBuffers = 64;

// Copies a WSABUF array into the POSIX form; false when it is null with a count or too long.
bool CopyBuffers(const WSABUF* in, DWORD count, sys::Buffer* out);

// Where an operation's completion goes: the port and key bound to its handle when it started,
// else whatever port the handle is bound to when it completes (`late`, held only then).
struct CompletionTarget {
  HANDLE port = nullptr;
  ULONG_PTR key = 0;
  std::shared_ptr<const PortBinding> late;
};

CompletionTarget TargetOf(const std::shared_ptr<SocketState>& socket);
CompletionTarget TargetOf(const std::shared_ptr<HandleObject>& object);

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
class Readiness;

// The overlapped operations of one socket still waiting for readiness, in start order per
// direction. Guarded by mu, under which completions are also delivered, so that packets keep the
// operations' order.
struct SocketIo {
  SocketIo();
  ~SocketIo();

  std::mutex mu;
  std::deque<PendingOp*> reads;   // receives, accepts, accept-with-data
  std::deque<PendingOp*> writes;  // sends, connects
  bool closed = false;            // closesocket ran: no new operation starts
  std::shared_ptr<Readiness> watcher;  // the set the descriptors are in, null when none
  uint64_t watch_id = 0;          // registration in `watcher`, 0 when none
  int watched[SocketState::kMaxDescriptors];
  int watched_count = 0;
  uint32_t watched_events = 0;    // the epoll bits asked for: EPOLLOUT only while a write waits
  PendingOp* spare = nullptr;     // a finished operation's record, for the next to start
};

// An epoll set of sockets whose operations wait. A completion port with sockets bound has one,
// polled by a thread waiting on the port (GetQueuedCompletionStatus); the reactor has one for
// sockets bound to no port, and polls a port's set itself when no thread has for a while.
// Threads: any; several may poll at once (each socket's work is done under its I/O lock).
// mu_ guards next_id_ and sockets_; the atomics are read by the reactor's sweep.
class Readiness {
 public:
  Readiness();
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

  // Watches every descriptor of the socket not yet watched. Caller holds socket.io->mu.
  bool Watch(const std::shared_ptr<SocketState>& socket, uint32_t events);
  // Stops watching and drops the set's reference. Caller holds socket.io->mu. A socket whose
  // descriptors are about to close (`closing`) leaves them in the set: closing a description
  // takes it out of every epoll set, and what it reports until then finds no socket.
  void Unwatch(SocketState& socket, bool closing = false);
  // Waits up to `milliseconds` (-1: no limit) for readiness or Interrupt and carries on the
  // operations of the sockets that are ready. Only the port's own waiter takes the interrupt
  // (`takeInterrupt`); others leave it for that waiter. Events under keys with kNestedKey set
  // (other sets watched in this one) go to `nested`.
  static constexpr uint64_t kNestedKey = uint64_t{1} << 63;
  void Poll(int milliseconds, bool takeInterrupt, const std::function<void(uint64_t)>* nested = nullptr);
  int fd() const { return epoll_fd_; }
  // Makes a Poll that takes interrupts return.
  void Interrupt();

  // What the reactor's sweep reads without holding the set, so that the set's descriptors close
  // where its last user lets it go, and a sweep runs no code but these reads.
  struct Activity {
    std::mutex guard;   // guards gone, and the set's descriptor against closing while used
    bool gone = false;  // the set was destroyed
    bool armed = false;  // the reactor's own: the set is watched in the reactor's, once
    int fd = -1;         // the set's epoll descriptor
    std::atomic<bool> polled{false};  // a waiter of the port is in Poll
    std::atomic<uint64_t> polls{0};   // Polls begun by the port's waiters
    std::atomic<int> watching{0};     // sockets registered
    uint64_t swept_polls = 0;         // `polls` at the reactor's last sweep; the reactor's own
    // A packet queued from a handler was left for its thread to take on its return; `rescue`
    // wakes a waiter of the port for it should no packet be taken for a sweep period.
    std::atomic<bool> stranded{false};
    std::atomic<uint64_t> dequeues{0};
    uint64_t swept_dequeues = 0;  // the reactor's own
    std::function<void()> rescue;  // set before the set is adopted
  };
  const std::shared_ptr<Activity> activity = std::make_shared<Activity>();

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<SocketState>> sockets_;
};

// One thread for the process, started on the first operation that has to wait: it polls the
// set of sockets bound to no port, and sweeps the ports' sets, polling one whose waiters have
// all been away (running handlers, or none) for a sweep period, so that operations progress
// while no thread waits on their port.
class Reactor {
 public:
  static Reactor& Instance();

  // Watches the socket in its port's set, else in the reactor's own; a socket bound to a port
  // after it started waiting moves there. Caller holds socket.io->mu.
  bool Watch(const std::shared_ptr<SocketState>& socket);
  // Stops watching the socket (see Readiness::Unwatch). Caller holds socket.io->mu.
  void Unwatch(SocketState& socket, bool closing = false);
  // Forgets which descriptors are watched, so that the next Watch adds them all again: after
  // they were replaced under the same number (AcceptEx, DisconnectEx) or a companion came or
  // went (a closed description leaves epoll by itself). Caller holds socket.io->mu.
  void ForgetDescriptors(SocketState& socket);

  // A port's set, swept from now on.
  void Adopt(const std::shared_ptr<Readiness>& set);
  // A port's set may have lost its last poller: the sweep must run (wakes the reactor when it
  // sleeps without a sweep period).
  void NoteUnpolled();

 private:
  Reactor();
  void Run();
  // What a sweep found: nothing unpolled, unpolled sets all watched in the reactor's own, or
  // work that needs the next sweep. The reactor sleeps without a period only after a second of
  // idle sweeps.
  enum class Swept { kIdle, kArmed, kActive };
  Swept Sweep();
  void PollNested(uint64_t key);  // a port's set that the sweep armed is ready

  std::shared_ptr<Readiness> own_;
  struct PortSet {
    std::weak_ptr<Readiness> set;
    std::shared_ptr<Readiness::Activity> activity;
    uint64_t key;  // its key in the reactor's set
  };
  std::mutex mu_;  // guards ports_, next_nested_ and each Activity's armed and swept fields
  std::vector<PortSet> ports_;
  uint64_t next_nested_ = 0;
  std::vector<std::shared_ptr<Readiness>> graveyard_;  // sets the reactor held last
  std::atomic<bool> asleep_{false};  // waiting with no sweep period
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
