// The state behind a SOCKET value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/posix/internal.h"
#include "platform/posix/sys_net.h"

namespace kestrum::platform {

struct SocketIo;

// A Winsock socket: its own descriptor (whose number is the SOCKET value) plus, for a datagram
// socket bound to an interface address, companion descriptors that give it Winsock's reception:
// one bound to each group it joined and ones bound to its subnet's broadcast addresses. The
// receive calls and network events read all of them as one socket.
//
// Threads: any (one sender and one receiver at once is the common case). The descriptors stay
// open until the last reference goes, so a closed SOCKET's numbers are not reused while a call
// still holds it. `mu` guards the descriptor list and the mode fields; SelectMutex() guards the
// selection fields.
class SocketState {
 public:
  static constexpr int kMaxDescriptors = 24;  // own + 2 broadcast + up to 21 groups

  SocketState(int fd, int type);
  ~SocketState();

  const int fd;
  const int type;
  std::atomic<bool> closed{false};

  // The wake of calls blocked on this socket: an eventfd, readable once closesocket ran, that
  // exists only while some call waits, so that a socket costs one descriptor. Acquire gives the
  // descriptor, or -1 when none could be made (the caller then polls in short steps and reads
  // `closed`); each Acquire is paired with a Release.
  int AcquireCloseWake();
  void ReleaseCloseWake();
  // Marks the socket closed and wakes every call blocked on it (closesocket).
  void WakeClosed();

  struct Companion {
    int fd;
    uint32_t group;      // 0 for a broadcast companion
    uint32_t interface;  // the interface the group was joined on
  };

  std::mutex mu;
  Companion companions[kMaxDescriptors - 1];
  int companion_count = 0;
  bool nonblocking = false;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  bool connect_failed = false;  // the last connect attempt ended with an error
  bool connect_called = false;  // connect or ConnectEx ran: FD_CONNECT is this socket's to report
  bool shut_receive = false;    // shutdown(SD_RECEIVE or SD_BOTH) ran
  bool shut_send = false;       // shutdown(SD_SEND or SD_BOTH) ran
  bool oob_inline = false;      // SO_OOBINLINE: urgent data is read as normal data
  bool accept_pending = false;  // named as the accept socket of an AcceptEx still waiting
  // What spares AcceptEx, ConnectEx and the accept itself a getsockname each: false while the
  // socket surely has no local name (no bind, connect or accept named it), true once bind gave it
  // one, and a listener's own name when bound to one address (else its address is 0).
  std::atomic<bool> may_be_named{false};
  std::atomic<bool> bound_by_bind{false};
  sockaddr_in listen_name{};  // written by listen before AcceptEx can read it
  int pending_error = 0;        // that error, for getsockopt(SO_ERROR), which clears it
  uint32_t bound_address = 0;  // network order
  int receive_buffer = -1;     // applied to companions made later
  // Datagrams: the running mean length of those received, in 1/16 bytes, and the length the
  // kernel's receive buffer was last sized for (0 until the first receive).
  std::atomic<int> receive_mean{0};
  std::atomic<int> receive_sized_for{0};
  DWORD receive_timeout = 0;   // SO_RCVTIMEO, 0 = none
  DWORD send_timeout = 0;      // SO_SNDTIMEO, 0 = none
  std::atomic<int> last_ready{0};  // descriptor index that last had a datagram
  // Whether batch sends may hand runs of one length to the kernel as one segmented send; off
  // for good once the socket's route refused one.
  std::atomic<bool> segmentation{true};
  // Datagrams the kernel may coalesce (EnableDatagramCoalescing): a run it handed as one waits
  // in `coalesced`, cut back into its datagrams from `coalesced_at` on, for the batch receives
  // that take it, which are the only reads of such a socket. Touched by the thread in a batch
  // receive; `coalescing` is set once, before the socket is read.
  std::atomic<bool> coalescing{false};
  std::unique_ptr<uint8_t[]> coalesced;
  size_t coalesced_length = 0;
  size_t coalesced_at = 0;
  size_t coalesced_segment = 0;  // length of each datagram of the run but the last; 0: one datagram
  sockaddr_in coalesced_from = {};
  // Whether a coalesced run still holds datagrams for the next batch receive.
  bool HoldsCoalesced() const { return coalesced_at < coalesced_length; }

  // Copies the descriptors (own first) into fds; returns their count.
  int Descriptors(int* fds);

  // Selection, guarded by SelectMutex(). `enabled` holds the events that may be recorded: one
  // recorded leaves it until a call re-enables it, and it outlives selections, since a new
  // selection does not report again what was already reported. Re-enabling sets bits without the
  // lock; clearing them happens under it. `recorded` holds the events recorded and not yet
  // enumerated; those outside the selection wait for a selection that names them.
  std::shared_ptr<EventObject> event;
  long network_events = 0;
  std::atomic<long> enabled{FD_ALL_EVENTS};
  long recorded = 0;
  int errors[FD_MAX_EVENTS] = {};
  bool close_recorded = false;
  // poll bits that last showed readiness which recorded no event (an ended stream that keeps
  // polling readable, a hang-up); left out of waits until a call re-enables an event. POLLHUP
  // here leaves the descriptor out altogether, as poll reports it whatever is asked.
  short muted = 0;
  std::atomic<bool> selected{false};

  // Overlapped operations waiting for readiness (overlapped.h); made with the state.
  std::unique_ptr<SocketIo> io;
  // The port CreateIoCompletionPort bound the socket to.
  PortBinding binding;

 private:
  int close_fd_ = -1;       // guarded by mu
  int close_waiters_ = 0;   // guarded by mu
};

// How long a blocked call sleeps between looks at `closed` when it has no close wake.
constexpr int kCloseCheckMs = 20;

// Holds a socket's close wake for the length of one blocking call.
class CloseWake {
 public:
  explicit CloseWake(SocketState& socket) : socket_(socket), fd_(socket.AcquireCloseWake()) {}
  ~CloseWake() { socket_.ReleaseCloseWake(); }
  CloseWake(const CloseWake&) = delete;
  CloseWake& operator=(const CloseWake&) = delete;
  int fd() const { return fd_; }

 private:
  SocketState& socket_;
  const int fd_;
};

// Ends a non-blocking connect whose descriptor polled writable or failed: records the outcome
// and returns its Winsock error, 0 when connected. The caller holds socket.mu.
int FinishConnect(SocketState& socket);

// The state of s, or null with WSANOTSOCK (or WSANOTINITIALISED) as the last error.
std::shared_ptr<SocketState> LookupSocket(SOCKET s);

// The receive and send behind recv, send and the WSA calls without an OVERLAPPED: blocking or not
// by the socket's mode. 0, or SOCKET_ERROR with the last error set.
int ReceiveCore(SOCKET handle, sys::Buffer* buffers, int count, int flags, struct sockaddr* from,
                int* fromLength, DWORD* received);
int SendCore(SOCKET handle, const sys::Buffer* buffers, int count, int flags, const struct sockaddr* to,
             int toLength, DWORD* sent);

// Network-event bookkeeping (socket_events.cpp).
// Re-enables recording of `events` after the calls that Winsock names re-enabling; when a thread
// is blocked on the socket's event, checks the socket at once so that it wakes.
void ReenableNetworkEvents(SocketState& socket, long events);
// Polls the socket without waiting and records what is ready; the caller holds SelectMutex().
void RecordReadyEvents(SocketState& socket);
// Detaches the socket from its event (closesocket).
void DeselectSocket(SocketState& socket);
// Gives an accepted socket the selection of its listening socket.
void InheritSelection(SocketState& listener, SocketState& accepted);

}  // namespace kestrum::platform
