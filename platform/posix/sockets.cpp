// Windows Sockets start-up and socket calls over POSIX descriptors.
//
// Deviations from Windows, by design: WSACleanup does not close sockets left open; a membership
// asked of a socket not yet bound is taken on the socket itself (Windows refuses it); companion
// descriptors are made in the calling thread's network namespace; at the descriptor limit, where
// no close wake can be made, a blocked call notices a closesocket on another thread within
// kCloseCheckMs instead of at once.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <shared_mutex>
#include <cstring>
#include <unordered_map>

#include "platform/datagram_batch.h"
#include "platform/posix/completion_port.h"
#include "platform/posix/overlapped.h"
#include "platform/posix/sockets.h"
#include "platform/posix/sys_net.h"
#include "platform/test_hooks.h"

namespace kestrum::platform {
namespace {

std::atomic<int> g_startups{0};

// Every call on a socket looks it up here, from every thread at once; only socket and
// closesocket change it, so lookups share the lock.
struct SocketTable {
  std::shared_mutex mu;
  std::unordered_map<SOCKET, std::shared_ptr<SocketState>> sockets;
};

SocketTable& Sockets() {
  static SocketTable* table = new SocketTable;
  return *table;
}

int Fail(int error) {
  SetError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

int FailErrno() { return Fail(WinsockErrorFromErrno(errno)); }

bool Started() {
  if (g_startups.load() > 0) return true;
  SetError(WSANOTINITIALISED);
  return false;
}

SOCKET Register(int fd, int type) {
  auto state = std::make_shared<SocketState>(fd, type);
  std::lock_guard<std::shared_mutex> lock(Sockets().mu);
  Sockets().sockets[static_cast<SOCKET>(fd)] = std::move(state);
  return static_cast<SOCKET>(fd);
}

bool IsAddress(const struct sockaddr* name, int length) {
  if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
    SetError(WSAEFAULT);
    return false;
  }
  if (name->sa_family != AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return false;
  }
  return true;
}

// Waits until a descriptor is ready or the socket is closed. 0 when ready, else the error.
int WaitReady(SocketState& s, const int* fds, int count, short events, DWORD timeoutMs) {
  const CloseWake wake(s);
  pollfd polled[SocketState::kMaxDescriptors + 1];
  for (int i = 0; i < count; ++i) polled[i] = {fds[i], events, 0};
  polled[count] = {wake.fd(), POLLIN, 0};
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    if (s.closed.load()) return WSAEINTR;  // closed by another thread
    int timeout = -1;
    uint64_t now = 0;
    if (timeoutMs != 0) {
      now = MonotonicMs();
      timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    if (wake.fd() < 0 && (timeout < 0 || timeout > kCloseCheckMs)) timeout = kCloseCheckMs;
    const int ready = poll(polled, count + 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WinsockErrorFromErrno(errno);
    if (polled[count].revents != 0 || s.closed.load()) return WSAEINTR;
    if (ready > 0) return 0;
    if (timeoutMs != 0 && MonotonicMs() >= deadline) return WSAETIMEDOUT;
  }
}

// Windows counts a datagram socket's receive buffer in payload bytes; Linux charges each queued
// datagram its whole kernel buffer (about 830 bytes for one of 64 bytes, 2.3 KiB for 1400) and
// doubles the value it is given for that bookkeeping. So that a size holds as many datagrams
// here, the kernel is asked for the size plus 1 KiB for each datagram of the length the socket
// receives; until it has received some, of 16 bytes, so that the first burst finds room rather
// than too little (room not used costs nothing). The kernel keeps that within
// net.core.rmem_max; SO_RCVBUFFORCE is not used, so root gets no more than anyone.
int SetDatagramReceiveBuffer(int fd, int size, int datagram) {
  constexpr long long kAssumedDatagram = 16;
  constexpr long long kKernelCharge = 1024;
  const long long length = datagram > 0 ? datagram : kAssumedDatagram;
  long long asked = size;
  if (size > 0) asked = (static_cast<long long>(size) * (length + kKernelCharge) / length + 1) / 2;
  const int value = asked > INT_MAX ? INT_MAX : static_cast<int>(asked);
  return sys::SetOption(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

// After a datagram receive of `count` datagrams, `bytes` in all: sizes the kernel's buffer
// anew when the running mean length of what the socket receives has gone below half or above
// twice the length it was last sized for. The mean moves by at most a quarter per receive, so
// that one odd datagram does not shrink the room of a socket full of small ones.
void FollowDatagramLength(SocketState& s, size_t bytes, int count) {
  if (count <= 0) return;
  const long long sample = 16 * static_cast<long long>(bytes > static_cast<size_t>(count) ? bytes / count : 1);
  long long mean = s.receive_mean.load(std::memory_order_relaxed);
  mean = mean == 0 ? sample : mean + (sample - mean) * (count < 16 ? count : 16) / 64;
  s.receive_mean.store(static_cast<int>(mean), std::memory_order_relaxed);
  const int length = mean < 16 ? 1 : static_cast<int>(mean / 16);
  const int sizedFor = s.receive_sized_for.load(std::memory_order_relaxed);
  if (sizedFor != 0 && length * 2 > sizedFor && length < sizedFor * 2) return;
  std::lock_guard<std::mutex> lock(s.mu);
  s.receive_sized_for.store(length, std::memory_order_relaxed);
  if (s.receive_buffer <= 0) return;
  SetDatagramReceiveBuffer(s.fd, s.receive_buffer, length);
  for (int i = 0; i < s.companion_count; ++i) SetDatagramReceiveBuffer(s.companions[i].fd, s.receive_buffer, length);
}

// Binds a companion descriptor for the socket's reception of a group or a broadcast address.
int MakeCompanion(SocketState& s, uint32_t address, u_short port) {
  const int fd = sys::Socket(SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = port;
  local.sin_addr.s_addr = address;
  if (sys::SetReuseAddress(fd) != 0 || sys::SetMulticastAllOff(fd) != 0 ||
      (s.receive_buffer > 0 &&
       SetDatagramReceiveBuffer(fd, s.receive_buffer, s.receive_sized_for.load(std::memory_order_relaxed)) != 0) ||
      sys::Bind(fd, &local, sizeof local) != 0) {
    const int error = errno;
    sys::Close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Windows binds only to an address of the host: Linux also takes group and broadcast addresses.
bool IsBindableAddress(uint32_t address, const std::vector<sys::Interface>& interfaces) {
  if (address == INADDR_ANY) return true;
  if (address == INADDR_BROADCAST || (ntohl(address) & 0xF0000000u) == 0xE0000000u) return false;
  for (const sys::Interface& entry : interfaces) {
    if (entry.broadcast == address && entry.address != address) return false;
  }
  return true;
}

// A datagram socket bound to an interface address also hears its subnet's broadcasts.
void AddBroadcastCompanions(SocketState& s, uint32_t address, const std::vector<sys::Interface>& interfaces) {
  for (const sys::Interface& entry : interfaces) {
    if (entry.address != address || !(entry.flags & IFF_BROADCAST) || entry.broadcast == 0) continue;
    const u_short port = sys::BoundPort(s.fd);
    for (const uint32_t broadcast : {entry.broadcast, static_cast<uint32_t>(INADDR_BROADCAST)}) {
      const int fd = MakeCompanion(s, broadcast, port);  // best effort: another owner may hold it
      if (fd >= 0) s.companions[s.companion_count++] = {fd, 0, 0};
    }
    return;
  }
}

int JoinGroup(SocketState& s, const ip_mreq& request) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.bound_address == INADDR_ANY) {
    return sys::JoinGroup(s.fd, request.imr_multiaddr.s_addr, request.imr_interface.s_addr) == 0
               ? 0 : FailErrno();
  }
  for (int i = 0; i < s.companion_count; ++i) {
    if (s.companions[i].group == request.imr_multiaddr.s_addr &&
        s.companions[i].interface == request.imr_interface.s_addr) {
      return Fail(WSAEADDRINUSE);
    }
  }
  if (s.companion_count == SocketState::kMaxDescriptors - 1) return Fail(WSAENOBUFS);
  const int fd = MakeCompanion(s, request.imr_multiaddr.s_addr, sys::BoundPort(s.fd));
  if (fd < 0) return FailErrno();
  if (sys::JoinGroup(fd, request.imr_multiaddr.s_addr, request.imr_interface.s_addr) != 0) {
    const int error = errno;
    sys::Close(fd);
    return Fail(WinsockErrorFromErrno(error));
  }
  s.companions[s.companion_count++] = {fd, request.imr_multiaddr.s_addr, request.imr_interface.s_addr};
  return 0;
}

int LeaveGroup(SocketState& s, const ip_mreq& request) {
  std::lock_guard<std::mutex> lock(s.mu);
  for (int i = 0; i < s.companion_count; ++i) {
    SocketState::Companion& c = s.companions[i];
    if (c.group == 0 || c.group != request.imr_multiaddr.s_addr) continue;
    if (request.imr_interface.s_addr != INADDR_ANY && c.interface != request.imr_interface.s_addr) continue;
    sys::Close(c.fd);
    for (int j = i + 1; j < s.companion_count; ++j) s.companions[j - 1] = s.companions[j];
    --s.companion_count;
    return 0;
  }
  if (s.bound_address == INADDR_ANY) {
    return sys::LeaveGroup(s.fd, request.imr_multiaddr.s_addr, request.imr_interface.s_addr) == 0
               ? 0 : FailErrno();
  }
  return Fail(WSAEADDRNOTAVAIL);
}

struct Mode {
  bool nonblocking;
  DWORD receive_timeout;
  DWORD send_timeout;
};

Mode ModeOf(SocketState& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.nonblocking, s.receive_timeout, s.send_timeout};
}

// No descriptor had anything to receive: a non-blocking socket fails with WSAEWOULDBLOCK, and
// FD_READ is recorded again when data comes; a blocking one waits for data. 0: try again.
int NothingQueued(SocketState& s, const int* fds, int n) {
  const Mode mode = ModeOf(s);
  if (mode.nonblocking) {
    ReenableNetworkEvents(s, FD_READ);
    return WSAEWOULDBLOCK;
  }
  return WaitReady(s, fds, n, POLLIN, mode.receive_timeout);
}

// Whether shutdown() ended the socket's receiving (or its sending). Winsock keeps that state
// itself: Linux receives the data that came after SHUT_RD, and has no shut datagram socket.
bool ShutFor(SocketState& s, bool receive) {
  std::lock_guard<std::mutex> lock(s.mu);
  return receive ? s.shut_receive : s.shut_send;
}

void MarkConnected(SocketState& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.connecting) {
    s.connecting = false;
    s.connected = true;
  }
}

}  // namespace

// Receives one datagram (or stream bytes) from whichever descriptor has one; the descriptor that
// had the last one is tried first, so a steady stream costs one receive call per datagram.
int ReceiveCore(SOCKET handle, sys::Buffer* buffers, int count, int flags, struct sockaddr* from,
                int* fromLength, DWORD* received) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (s->type == SOCK_STREAM) from = nullptr;  // a stream's sender is its peer: neither is looked at
  if (from != nullptr && (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
    return Fail(WSAEFAULT);
  }
  if (ShutFor(*s, true)) return Fail(WSAESHUTDOWN);
  const long reenabled = (flags & MSG_OOB) ? FD_OOB : FD_READ;
  int fds[SocketState::kMaxDescriptors];
  for (;;) {
    const int n = s->Descriptors(fds);
    const int first = s->last_ready.load(std::memory_order_relaxed) % n;
    for (int k = 0; k < n; ++k) {
      const int i = (first + k) % n;
      bool truncated = false;
      const ssize_t got = sys::ReceiveFrom(fds[i], buffers, count, flags, from, fromLength, &truncated);
      if (got >= 0) {
        if (i != first) s->last_ready.store(i, std::memory_order_relaxed);
        ReenableNetworkEvents(*s, reenabled);
        if (s->type == SOCK_STREAM) MarkConnected(*s);
        if (s->type == SOCK_DGRAM) FollowDatagramLength(*s, static_cast<size_t>(got), 1);
        *received = static_cast<DWORD>(got);
        // A datagram longer than the buffers is cut and reported as WSAEMSGSIZE.
        if (truncated && s->type == SOCK_DGRAM) return Fail(WSAEMSGSIZE);
        SetError(0);  // Winsock clears the last error of a receive that succeeds
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int error = errno;
        ReenableNetworkEvents(*s, reenabled);
        return Fail(WinsockErrorFromErrno(error));
      }
    }
    const int error = NothingQueued(*s, fds, n);
    if (error != 0) return Fail(error);
  }
}

// Sends a datagram, or all stream bytes on a blocking socket.
int SendCore(SOCKET handle, const sys::Buffer* buffers, int count, int flags, const struct sockaddr* to,
             int toLength, DWORD* sent) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  const bool stream = s->type == SOCK_STREAM;
  if (stream) to = nullptr;
  if (to != nullptr && !IsAddress(to, toLength)) return SOCKET_ERROR;
  if (ShutFor(*s, false)) return Fail(WSAESHUTDOWN);
  std::vector<sys::Buffer> rest;  // stream remainder after a partial send
  const sys::Buffer* pending = buffers;
  int pending_count = count;
  size_t total = 0;
  for (;;) {
    const ssize_t done = sys::SendTo(s->fd, pending, pending_count, flags, to, toLength);
    const int send_errno = errno;
    if (done >= 0) {
      total += static_cast<size_t>(done);
      size_t left = static_cast<size_t>(done);
      if (stream) {
        MarkConnected(*s);
        rest.assign(pending, pending + pending_count);
        size_t i = 0;
        while (i < rest.size() && left >= rest[i].length) left -= rest[i++].length;
        rest.erase(rest.begin(), rest.begin() + static_cast<long>(i));
        if (!rest.empty()) {
          rest[0].base = static_cast<char*>(rest[0].base) + left;
          rest[0].length -= left;
        }
        while (!rest.empty() && rest[0].length == 0) rest.erase(rest.begin());
      }
      if (!stream || rest.empty() || ModeOf(*s).nonblocking) {
        *sent = static_cast<DWORD>(total);
        SetError(0);  // and of a send that succeeds
        return 0;
      }
      pending = rest.data();
      pending_count = static_cast<int>(rest.size());
      continue;
    }
    // A send without an address on a datagram socket with no peer is an invalid argument.
    if (send_errno == EDESTADDRREQ) return Fail(WSAEINVAL);
    if (send_errno != EAGAIN && send_errno != EWOULDBLOCK) return Fail(WinsockErrorFromErrno(send_errno));
    const Mode mode = ModeOf(*s);
    if (total > 0 && stream && mode.nonblocking) {
      *sent = static_cast<DWORD>(total);
      SetError(0);
      return 0;
    }
    if (mode.nonblocking) {
      ReenableNetworkEvents(*s, FD_WRITE);  // FD_WRITE follows once room frees
      return Fail(WSAEWOULDBLOCK);
    }
    const int fd = s->fd;
    const int error = WaitReady(*s, &fd, 1, POLLOUT, mode.send_timeout);
    if (error != 0) return Fail(error);
  }
}

int WSAStartupCount() { return g_startups.load(); }

SocketState::SocketState(int descriptor, int socketType)
    : fd(descriptor), type(socketType), io(std::make_unique<SocketIo>()) {}

SocketState::~SocketState() {
  for (int i = 0; i < companion_count; ++i) sys::Close(companions[i].fd);
  sys::Close(fd);
  if (close_fd_ >= 0) ::close(close_fd_);
}

int SocketState::AcquireCloseWake() {
  std::lock_guard<std::mutex> lock(mu);
  ++close_waiters_;
  if (close_fd_ < 0) close_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Made after closesocket looked for it: `closed` is already set, and the caller reads it.
  return close_fd_;
}

void SocketState::ReleaseCloseWake() {
  std::lock_guard<std::mutex> lock(mu);
  if (--close_waiters_ > 0 || close_fd_ < 0) return;
  ::close(close_fd_);
  close_fd_ = -1;
}

void SocketState::WakeClosed() {
  closed = true;
  std::lock_guard<std::mutex> lock(mu);
  if (close_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(close_fd_, &one, sizeof one);
}

int SocketState::Descriptors(int* fds) {
  std::lock_guard<std::mutex> lock(mu);
  fds[0] = fd;
  for (int i = 0; i < companion_count; ++i) fds[i + 1] = companions[i].fd;
  return companion_count + 1;
}

int FinishConnect(SocketState& s) {
  const int error = WinsockErrorFromErrno(sys::PendingError(s.fd));
  s.connecting = false;
  s.connected = error == 0;
  s.connect_failed = error != 0;
  s.pending_error = error;
  return error;
}

std::shared_ptr<SocketState> LookupSocket(SOCKET s) {
  if (!Started()) return nullptr;
  std::shared_lock<std::shared_mutex> lock(Sockets().mu);
  auto it = Sockets().sockets.find(s);
  if (it == Sockets().sockets.end()) {
    SetError(WSAENOTSOCK);
    return nullptr;
  }
  return it->second;
}

}  // namespace kestrum::platform

using namespace kestrum::platform;
namespace sys = kestrum::sys;

int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  // 1.x is answered as 1.0 or 1.1, 2.x up to 2.2, anything above as 2.2; 0.x is refused, with
  // the fields filled all the same. Only a 1.x caller gets the socket and datagram limits.
  const unsigned major = LOBYTE(versionRequested);
  const unsigned minor = HIBYTE(versionRequested);
  WORD version = MAKEWORD(2, 2);
  if (major == 1) version = MAKEWORD(1, minor == 0 ? 0 : 1);
  else if (major == 2 && minor < 2) version = versionRequested;
  data->wVersion = version;
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = major == 1 ? 32767 : 0;
  data->iMaxUdpDg = major == 1 ? 65467 : 0;
  if (major == 1) data->lpVendorInfo = nullptr;
  if (major == 0) return WSAVERNOTSUPPORTED;
  ++g_startups;
  return 0;
}

int WINAPI WSACleanup() {
  int count = g_startups.load();
  while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

SOCKET WINAPI socket(int family, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  // Winsock's order of checks: an unspecified family needs a protocol, then the type, the
  // family and the protocol are judged in turn. Type 0 takes the protocol's type (TCP's when
  // none is named), AF_UNSPEC the Internet family.
  const auto fail = [](int error) {
    SetError(static_cast<DWORD>(error));
    return INVALID_SOCKET;
  };
  if (family == AF_UNSPEC && protocol == 0) return fail(WSAEINVAL);
  if (type != 0 && type != SOCK_STREAM && type != SOCK_DGRAM) return fail(WSAESOCKTNOSUPPORT);
  if (family != AF_INET && family != AF_UNSPEC) return fail(WSAEAFNOSUPPORT);
  if (protocol != 0 && protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return fail(WSAEPROTONOSUPPORT);
  if (type == 0) type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
  if (protocol != 0 && protocol != (type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP)) {
    return fail(WSAEPROTONOSUPPORT);
  }
  const int fd = sys::Socket(type, protocol);
  if (fd < 0) {
    SetError(WinsockErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  // A datagram socket hears only the groups it joined itself.
  if (type == SOCK_DGRAM) sys::SetMulticastAllOff(fd);
  const SOCKET s = Register(fd, type);
  if (s == INVALID_SOCKET) sys::Close(fd);
  else SetError(0);
  return s;
}

int WINAPI closesocket(SOCKET handle) {
  if (!Started()) return SOCKET_ERROR;
  std::shared_ptr<SocketState> s;
  {
    std::lock_guard<std::shared_mutex> lock(Sockets().mu);
    auto it = Sockets().sockets.find(handle);
    if (it == Sockets().sockets.end()) return Fail(WSAENOTSOCK);
    s = std::move(it->second);
    Sockets().sockets.erase(it);
  }
  // Pending operations complete before the descriptors can close, so that their packets are
  // queued while the number still belongs to this socket.
  CancelSocketIo(*s);
  DeselectSocket(*s);
  s->WakeClosed();
  return 0;
}

int WINAPI bind(SOCKET handle, const struct sockaddr* name, int nameLength) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (!IsAddress(name, nameLength)) return SOCKET_ERROR;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(name)->sin_addr.s_addr;
  std::vector<sys::Interface> interfaces;
  if (address != INADDR_ANY) sys::ListInterfaces(interfaces);
  if (!IsBindableAddress(address, interfaces)) return Fail(WSAEADDRNOTAVAIL);
  s->may_be_named.store(true);
  if (sys::Bind(s->fd, name, sizeof(sockaddr_in)) != 0) return FailErrno();
  s->bound_by_bind.store(true);
  std::lock_guard<std::mutex> lock(s->mu);
  s->bound_address = address;
  if (s->type == SOCK_DGRAM && address != INADDR_ANY) AddBroadcastCompanions(*s, address, interfaces);
  return 0;
}

int WINAPI connect(SOCKET handle, const struct sockaddr* name, int nameLength) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (!IsAddress(name, nameLength)) return SOCKET_ERROR;
  if (s->type == SOCK_STREAM) {
    // Linux answers the first connect after a finished one with success; Winsock with WSAEISCONN.
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->connected) return Fail(WSAEISCONN);
    if (s->listening || s->accept_pending) return Fail(WSAEINVAL);
  }
  s->may_be_named.store(true);  // a connect names the socket, even one that fails
  int result = sys::Connect(s->fd, name, sizeof(sockaddr_in));
  // Linux ends the attempt after a failed one with ECONNABORTED, and only then takes a new one.
  if (result != 0 && errno == ECONNABORTED && s->type == SOCK_STREAM) {
    result = sys::Connect(s->fd, name, sizeof(sockaddr_in));
  }
  if (s->type == SOCK_DGRAM) return result == 0 ? 0 : FailErrno();
  if (result != 0 && errno != EINPROGRESS) return FailErrno();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->connecting = true;  // completion, even an immediate one, is reported as FD_CONNECT
    s->connect_called = true;
    s->connected = false;
    s->connect_failed = false;  // the error of an earlier attempt stays until one succeeds
  }
  ReenableNetworkEvents(*s, FD_CONNECT | FD_WRITE);
  const Mode mode = ModeOf(*s);
  if (mode.nonblocking) return Fail(WSAEWOULDBLOCK);
  const int fd = s->fd;
  int error = WaitReady(*s, &fd, 1, POLLOUT, 0);
  if (error == 0) error = WinsockErrorFromErrno(sys::PendingError(s->fd));
  std::lock_guard<std::mutex> lock(s->mu);
  s->connecting = false;
  s->connected = error == 0;
  // A refused blocking connect shows in select's except set, though SO_ERROR then reads 0.
  s->connect_failed = error != 0;
  if (error == 0) s->pending_error = 0;
  return error == 0 ? 0 : Fail(error);
}

int WINAPI listen(SOCKET handle, int backlog) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (s->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  sockaddr_in local{};
  int local_length = sizeof local;
  if (sys::GetSockName(s->fd, &local, &local_length) != 0 || local.sin_port == 0) {
    return Fail(WSAEINVAL);  // Linux would bind it to a free port
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->connected || s->connecting) return Fail(WSAEISCONN);
    if (!s->listening) s->listen_name = local;
  }
  if (sys::Listen(s->fd, backlog) != 0) return FailErrno();
  ReserveAcceptDescriptor();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->listening = true;
  }
  ReenableNetworkEvents(*s, 0);  // what a selection asked of the socket before changes now
  return 0;
}

SOCKET WINAPI accept(SOCKET handle, struct sockaddr* address, int* addressLength) {
  auto s = LookupSocket(handle);
  if (!s) return INVALID_SOCKET;
  if (address != nullptr && (addressLength == nullptr || *addressLength < static_cast<int>(sizeof(sockaddr_in)))) {
    Fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  for (;;) {
    const int fd = sys::Accept(s->fd, address, addressLength);
    if (fd >= 0) {
      ReenableNetworkEvents(*s, FD_ACCEPT);
      const SOCKET accepted = Register(fd, SOCK_STREAM);
      if (accepted == INVALID_SOCKET) {
        sys::Close(fd);
        return INVALID_SOCKET;
      }
      auto state = LookupSocket(accepted);
      state->may_be_named.store(true);
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->connected = true;
      }
      InheritSelection(*s, *state);
      return accepted;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      FailErrno();
      return INVALID_SOCKET;
    }
    ReenableNetworkEvents(*s, FD_ACCEPT);
    const Mode mode = ModeOf(*s);
    if (mode.nonblocking) {
      Fail(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    const int listener = s->fd;
    const int error = WaitReady(*s, &listener, 1, POLLIN, 0);
    if (error != 0) {
      Fail(error);
      return INVALID_SOCKET;
    }
  }
}

int WINAPI shutdown(SOCKET handle, int how) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->type == SOCK_STREAM) {
    if (s->listening || !s->connected) return Fail(WSAENOTCONN);
    // A second shutdown of a direction already shut succeeds, whatever the connection's state.
    const bool again = (how == SD_RECEIVE && s->shut_receive) || (how == SD_SEND && s->shut_send) ||
                       (how == SD_BOTH && s->shut_receive && s->shut_send);
    if (!again && sys::Shutdown(s->fd, how) != 0) return FailErrno();
  }
  if (how != SD_SEND) s->shut_receive = true;
  if (how != SD_RECEIVE) s->shut_send = true;
  return 0;
}

int WINAPI getsockname(SOCKET handle, struct sockaddr* name, int* nameLength) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (name == nullptr || nameLength == nullptr || *nameLength < static_cast<int>(sizeof(sockaddr_in))) {
    return Fail(WSAEFAULT);
  }
  if (sys::BoundPort(s->fd) == 0) return Fail(WSAEINVAL);  // not bound yet
  return sys::GetSockName(s->fd, name, nameLength) == 0 ? 0 : FailErrno();
}

int WINAPI getpeername(SOCKET handle, struct sockaddr* name, int* nameLength) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (name == nullptr || nameLength == nullptr || *nameLength < static_cast<int>(sizeof(sockaddr_in))) {
    return Fail(WSAEFAULT);
  }
  return sys::GetPeerName(s->fd, name, nameLength) == 0 ? 0 : FailErrno();
}

namespace {

// Winsock clears the last error of an option or mode call that succeeds.
int Succeeded(int result) {
  if (result == 0) SetError(0);
  return result;
}

int SetOptionCall(SOCKET handle, int level, int name, const char* value, int length) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (level == SOL_SOCKET && (name == SO_UPDATE_ACCEPT_CONTEXT || name == SO_UPDATE_CONNECT_CONTEXT)) {
    // The descriptor already is the connection: nothing to carry over.
    if (name == SO_UPDATE_ACCEPT_CONTEXT) {
      SOCKET listener;
      if (value == nullptr || length < static_cast<int>(sizeof listener)) return Fail(WSAEFAULT);
      std::memcpy(&listener, value, sizeof listener);
      if (!LookupSocket(listener)) return SOCKET_ERROR;
    }
    return 0;
  }
  if (value == nullptr) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    if (length < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    DWORD timeout;
    std::memcpy(&timeout, value, sizeof timeout);
    std::lock_guard<std::mutex> lock(s->mu);
    (name == SO_RCVTIMEO ? s->receive_timeout : s->send_timeout) = timeout;
    return 0;
  }
  if (level == IPPROTO_IP && (name == IP_ADD_MEMBERSHIP || name == IP_DROP_MEMBERSHIP)) {
    if (length < static_cast<int>(sizeof(ip_mreq))) return Fail(WSAEFAULT);
    if (s->type != SOCK_DGRAM) return Fail(WSAEINVAL);
    ip_mreq request;
    std::memcpy(&request, value, sizeof request);
    const int result = name == IP_ADD_MEMBERSHIP ? JoinGroup(*s, request) : LeaveGroup(*s, request);
    if (result == 0) {
      // A waiting receive hears the new companion descriptor too, and forgets one that closed.
      std::lock_guard<std::mutex> lock(s->io->mu);
      if (s->io->watch_id != 0) {
        Reactor::Instance().ForgetDescriptors(*s);
        Reactor::Instance().Watch(s);
      }
    }
    return result;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && s->type == SOCK_DGRAM) {
    if (length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    int size;
    std::memcpy(&size, value, sizeof size);
    std::lock_guard<std::mutex> lock(s->mu);
    const int sizedFor = s->receive_sized_for.load(std::memory_order_relaxed);
    if (SetDatagramReceiveBuffer(s->fd, size, sizedFor) != 0) return FailErrno();
    s->receive_buffer = size;
    for (int i = 0; i < s->companion_count; ++i) SetDatagramReceiveBuffer(s->companions[i].fd, size, sizedFor);
    return 0;
  }
  if (sys::SetOption(s->fd, level, name, value, length) != 0) return FailErrno();
  if (level == SOL_SOCKET && name == SO_OOBINLINE && length >= 1) {
    std::lock_guard<std::mutex> lock(s->mu);
    int on = static_cast<unsigned char>(value[0]);
    if (length >= static_cast<int>(sizeof(int))) std::memcpy(&on, value, sizeof on);
    s->oob_inline = on != 0;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && length >= static_cast<int>(sizeof(int))) {
    std::lock_guard<std::mutex> lock(s->mu);
    std::memcpy(&s->receive_buffer, value, sizeof(int));
    for (int i = 0; i < s->companion_count; ++i) {
      sys::SetOption(s->companions[i].fd, level, name, value, length);
    }
  }
  return 0;
}

int GetOptionCall(SOCKET handle, int level, int name, char* value, int* length) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (value == nullptr || length == nullptr) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    if (*length < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> lock(s->mu);
    const DWORD timeout = name == SO_RCVTIMEO ? s->receive_timeout : s->send_timeout;
    std::memcpy(value, &timeout, sizeof timeout);
    *length = sizeof timeout;
    return 0;
  }
  if (level == SOL_SOCKET && name == SO_ERROR) {
    // The error of the last connect stays until a connect succeeds; reading it clears nothing,
    // while Linux clears its own at the first read, so the layer keeps it.
    if (*length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->pending_error == 0) {
      const int kernel = sys::PendingError(s->fd);
      if (kernel != 0) {
        s->pending_error = WinsockErrorFromErrno(kernel);
        if (s->connecting) {
          s->connecting = false;
          s->connect_failed = true;
        }
      }
    }
    std::memcpy(value, &s->pending_error, sizeof(int));
    *length = sizeof(int);
    return 0;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && s->type == SOCK_DGRAM) {
    // The size as set, not what the kernel was asked for in its place.
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->receive_buffer >= 0) {
      if (*length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
      std::memcpy(value, &s->receive_buffer, sizeof(int));
      *length = sizeof(int);
      return 0;
    }
  }
  return sys::GetOption(s->fd, level, name, value, length) == 0 ? 0 : FailErrno();
}

int ModeCall(SOCKET handle, long command, u_long* argument) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (argument == nullptr) return Fail(WSAEFAULT);
  if (command == FIONBIO) {
    std::lock_guard<std::mutex> select(SelectMutex());
    if (*argument == 0 && s->network_events != 0) return Fail(WSAEINVAL);  // still selected
    std::lock_guard<std::mutex> lock(s->mu);
    s->nonblocking = *argument != 0;
    return 0;
  }
  if (command == FIONREAD) {
    int fds[SocketState::kMaxDescriptors];
    const int n = s->Descriptors(fds);
    u_long total = 0;
    for (int i = 0; i < n; ++i) {
      size_t bytes = 0;
      if (sys::BytesAvailable(fds[i], &bytes) == 0) total += bytes;
    }
    *argument = total;
    return 0;
  }
  return Fail(WSAEINVAL);
}

}  // namespace

int WINAPI setsockopt(SOCKET handle, int level, int name, const char* value, int length) {
  return Succeeded(SetOptionCall(handle, level, name, value, length));
}

int WINAPI getsockopt(SOCKET handle, int level, int name, char* value, int* length) {
  return Succeeded(GetOptionCall(handle, level, name, value, length));
}

int WINAPI ioctlsocket(SOCKET handle, long command, u_long* argument) {
  return Succeeded(ModeCall(handle, command, argument));
}

int WINAPI send(SOCKET s, const char* data, int length, int flags) {
  if (length < 0 || (data == nullptr && length > 0)) return Fail(WSAEFAULT);
  sys::Buffer buffer{const_cast<char*>(data), static_cast<size_t>(length)};
  DWORD sent = 0;
  return SendCore(s, &buffer, 1, flags, nullptr, 0, &sent) == 0 ? static_cast<int>(sent) : SOCKET_ERROR;
}

int WINAPI sendto(SOCKET s, const char* data, int length, int flags, const struct sockaddr* to,
                  int toLength) {
  if (length < 0 || (data == nullptr && length > 0)) return Fail(WSAEFAULT);
  sys::Buffer buffer{const_cast<char*>(data), static_cast<size_t>(length)};
  DWORD sent = 0;
  return SendCore(s, &buffer, 1, flags, to, toLength, &sent) == 0 ? static_cast<int>(sent) : SOCKET_ERROR;
}

int WINAPI recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  sys::Buffer target{buffer, static_cast<size_t>(length)};
  DWORD received = 0;
  return ReceiveCore(s, &target, 1, flags, nullptr, nullptr, &received) == 0 ? static_cast<int>(received)
                                                                            : SOCKET_ERROR;
}

int WINAPI recvfrom(SOCKET s, char* buffer, int length, int flags, struct sockaddr* from, int* fromLength) {
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  sys::Buffer target{buffer, static_cast<size_t>(length)};
  DWORD received = 0;
  return ReceiveCore(s, &target, 1, flags, from, fromLength, &received) == 0 ? static_cast<int>(received)
                                                                            : SOCKET_ERROR;
}

// ---- Batches ---------------------------------------------------------------------------------------

namespace {
std::atomic<uint32_t> g_batch_delay_ms{0};
}  // namespace

void kestrum::testing::DelayDatagramBatches(uint32_t ms) { g_batch_delay_ms = ms; }

int SendDatagramBatch(SOCKET handle, _DATAGRAM* datagrams, int count) {
  if (const uint32_t delay = g_batch_delay_ms.load(std::memory_order_relaxed)) Sleep(delay);
  if (datagrams == nullptr || count <= 0) return Fail(WSAEINVAL);
  if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  sys::Message messages[kMaxDatagramBatch];
  for (int i = 0; i < count; ++i) {
    if (!IsAddress(reinterpret_cast<const sockaddr*>(&datagrams[i].address), sizeof(sockaddr_in))) {
      if (i == 0) return SOCKET_ERROR;
      count = i;  // the ones before it still go
      break;
    }
    messages[i] = {{datagrams[i].buf, datagrams[i].len}, &datagrams[i].address, 0, false,
                   {datagrams[i].rest, datagrams[i].restLen}, {datagrams[i].tail, datagrams[i].tailLen}};
  }
  for (;;) {
    bool segmentation = s->segmentation.load(std::memory_order_relaxed);
    const int sent = sys::SendMessages(s->fd, messages, count, &segmentation);
    if (!segmentation) s->segmentation.store(false, std::memory_order_relaxed);
    if (sent > 0) return sent;
    const int send_errno = errno;
    if (send_errno != EAGAIN && send_errno != EWOULDBLOCK) return Fail(WinsockErrorFromErrno(send_errno));
    const Mode mode = ModeOf(*s);
    if (mode.nonblocking) {
      ReenableNetworkEvents(*s, FD_WRITE);  // FD_WRITE follows once room frees
      return Fail(WSAEWOULDBLOCK);
    }
    const int fd = s->fd;
    const int error = WaitReady(*s, &fd, 1, POLLOUT, mode.send_timeout);
    if (error != 0) return Fail(error);
  }
}

namespace {

constexpr size_t kCoalescedRoom = 65536;  // the longest run the kernel coalesces over IPv4

// The next datagram of the socket's coalesced run into `d`: cut, with WSAEMSGSIZE, where it is
// longer than d's buffer. Its bytes.
size_t TakeCoalesced(SocketState& s, _DATAGRAM& d) {
  const size_t left = s.coalesced_length - s.coalesced_at;
  const size_t length = s.coalesced_segment != 0 && s.coalesced_segment < left ? s.coalesced_segment : left;
  const size_t copy = length < d.len ? length : static_cast<size_t>(d.len);
  std::memcpy(d.buf, s.coalesced.get() + s.coalesced_at, copy);
  d.bytes = static_cast<unsigned long>(copy);
  d.error = copy < length ? WSAEMSGSIZE : 0;
  d.address = s.coalesced_from;
  s.coalesced_at += length;
  return copy;
}

// ReceiveDatagramBatch on a socket whose runs the kernel may coalesce: each receive takes one
// run (or one datagram) into the socket's buffer, whose datagrams fill the batch; what the batch
// has no room for stays there for the next call, which the socket's event announces.
int ReceiveCoalescedBatch(SocketState& s, _DATAGRAM* datagrams, int count) {
  int fds[SocketState::kMaxDescriptors];
  for (;;) {
    int got = 0;
    size_t bytes = 0;
    const int n = s.Descriptors(fds);
    int error = 0;
    while (got < count) {
      if (s.HoldsCoalesced()) {
        bytes += TakeCoalesced(s, datagrams[got++]);
        continue;
      }
      const int first = s.last_ready.load(std::memory_order_relaxed) % n;
      bool took = false;
      for (int k = 0; k < n && !took && error == 0; ++k) {
        const int i = (first + k) % n;
        size_t segment = 0;
        const ssize_t received =
            sys::ReceiveCoalesced(fds[i], s.coalesced.get(), kCoalescedRoom, &s.coalesced_from, &segment);
        if (received > 0) {
          s.coalesced_length = static_cast<size_t>(received);
          s.coalesced_at = 0;
          s.coalesced_segment = segment;
          took = true;
        } else if (received == 0) {  // an empty datagram is a datagram too
          _DATAGRAM& d = datagrams[got++];
          d.bytes = 0;
          d.error = 0;
          d.address = s.coalesced_from;
          took = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error = errno;
        }
        if (took && i != first) s.last_ready.store(i, std::memory_order_relaxed);
      }
      if (!took) break;
    }
    if (got > 0) {
      // A failure after some datagrams came is left for the next call to meet.
      ReenableNetworkEvents(s, FD_READ);
      FollowDatagramLength(s, bytes, got);
      return got;
    }
    if (error != 0) {
      ReenableNetworkEvents(s, FD_READ);
      return Fail(WinsockErrorFromErrno(error));
    }
    const int waited = NothingQueued(s, fds, n);
    if (waited != 0) return Fail(waited);
  }
}

}  // namespace

BOOL EnableDatagramCoalescing(SOCKET handle) {
  auto s = LookupSocket(handle);
  if (!s) return FALSE;
  if (s->type != SOCK_DGRAM) {
    SetLastError(WSAEINVAL);
    return FALSE;
  }
  if (s->coalescing.load()) return TRUE;
  int fds[SocketState::kMaxDescriptors];
  const int n = s->Descriptors(fds);
  s->coalesced.reset(new (std::nothrow) uint8_t[kCoalescedRoom]);
  if (!s->coalesced) {
    SetLastError(WSAENOBUFS);
    return FALSE;
  }
  // All descriptors or none: one that coalesced alone would still be read the same way, but a
  // kernel that refuses the first refuses the rest.
  for (int i = 0; i < n; ++i) {
    if (!sys::EnableReceiveCoalescing(fds[i])) {
      if (i == 0) {
        s->coalesced.reset();
        SetLastError(WSAEOPNOTSUPP);
        return FALSE;
      }
    }
  }
  s->coalescing.store(true);
  return TRUE;
}

int ReceiveDatagramBatch(SOCKET handle, _DATAGRAM* datagrams, int count) {
  if (datagrams == nullptr || count <= 0) return Fail(WSAEINVAL);
  if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  if (s->coalescing.load(std::memory_order_relaxed)) return ReceiveCoalescedBatch(*s, datagrams, count);
  sys::Message messages[kMaxDatagramBatch];
  for (int i = 0; i < count; ++i) {
    messages[i] = {{datagrams[i].buf, datagrams[i].len}, &datagrams[i].address, 0, false};
  }
  int fds[SocketState::kMaxDescriptors];
  for (;;) {
    // One descriptor per call: the one that had the last datagrams first, so that a steady
    // stream costs one call per batch.
    const int n = s->Descriptors(fds);
    const int first = s->last_ready.load(std::memory_order_relaxed) % n;
    for (int k = 0; k < n; ++k) {
      const int i = (first + k) % n;
      const int got = sys::ReceiveMessages(fds[i], messages, count);
      if (got > 0) {
        if (i != first) s->last_ready.store(i, std::memory_order_relaxed);
        ReenableNetworkEvents(*s, FD_READ);
        size_t bytes = 0;
        for (int j = 0; j < got; ++j) {
          bytes += messages[j].bytes;
          datagrams[j].bytes = static_cast<unsigned long>(messages[j].bytes);
          datagrams[j].error = 0;
          if (messages[j].truncated) {
            datagrams[j].bytes = datagrams[j].len;
            datagrams[j].error = WSAEMSGSIZE;
          }
        }
        FollowDatagramLength(*s, bytes, got);
        return got;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int error = errno;
        ReenableNetworkEvents(*s, FD_READ);
        return Fail(WinsockErrorFromErrno(error));
      }
    }
    const int error = NothingQueued(*s, fds, n);
    if (error != 0) return Fail(error);
  }
}
