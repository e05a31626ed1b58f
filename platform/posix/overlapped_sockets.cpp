// Overlapped Winsock calls: WSASend, WSARecv, WSASendTo, WSARecvFrom, AcceptEx, ConnectEx and
// DisconnectEx. Each is tried at once under the socket's I/O lock; what would block waits in the
// socket's queue until the reactor reports readiness.
//
// Deviations from Windows, by design: closing an accept socket while its AcceptEx still waits for
// a connection does not end that AcceptEx: it ends with ERROR_OPERATION_ABORTED when the next
// connection comes (which stays queued for another accept), or when the listener is closed. A
// datagram cut to the buffers' length is reported by its packet only (the call returns
// WSA_IO_PENDING). A receive with buffers of no length completes when data is there, as on
// Windows, but a graceful close reports the same way.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/completion_port.h"
#include "platform/posix/overlapped.h"

namespace kestrum::platform {

enum class OpKind { kReceive, kAccept, kAcceptData, kSend, kSendTo, kConnect };

// One started operation waiting in a socket's queue. Owned by the queue; guarded by its lock.
struct PendingOp {
  PendingOp(OpKind opKind, LPOVERLAPPED record, const CompletionTarget& to)
      : kind(opKind), overlapped(record), target(to) {}

  void SetBuffers(const sys::Buffer* from, int n) {
    if (n > static_cast<int>(sizeof inline_buffers / sizeof inline_buffers[0])) {
      overflow.assign(from, from + n);
      buffers = overflow.data();
    } else {
      std::memcpy(inline_buffers, from, sizeof(sys::Buffer) * static_cast<size_t>(n));
      buffers = inline_buffers;
    }
    count = n;
    first = 0;
  }

  // Makes a spare record a new operation's.
  void Reset(OpKind opKind, LPOVERLAPPED record, const CompletionTarget& to) {
    kind = opKind;
    overlapped = record;
    target = to;
    buffers = inline_buffers;
    count = first = 0;
    done = 0;
    address = {};
    from = nullptr;
    from_length = nullptr;
    accept_buffer = nullptr;
    receive_length = local_length = remote_length = 0;
  }

  OpKind kind;
  LPOVERLAPPED overlapped;
  CompletionTarget target;

  // Receives and sends: the buffers still to fill or drain, from `first`.
  sys::Buffer inline_buffers[4];
  std::vector<sys::Buffer> overflow;
  sys::Buffer* buffers = inline_buffers;
  int count = 0;
  int first = 0;
  DWORD done = 0;  // stream bytes sent so far
  std::vector<char> owned;  // ConnectEx: its send data, taken during the call

  sockaddr_in address{};          // datagram destination
  struct sockaddr* from = nullptr;  // datagram source, filled at completion
  int* from_length = nullptr;

  // AcceptEx: the socket that takes the connection, and the caller's buffer layout.
  std::shared_ptr<SocketState> accepted;
  char* accept_buffer = nullptr;
  DWORD receive_length = 0;
  DWORD local_length = 0;
  DWORD remote_length = 0;
};

SocketIo::SocketIo() = default;

SocketIo::~SocketIo() {
  for (PendingOp* op : reads) delete op;
  for (PendingOp* op : writes) delete op;
  delete spare;
}

namespace {

int Fail(int error) {
  SetError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

BOOL FailBool(int error) {
  SetError(static_cast<DWORD>(error));
  return FALSE;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// What one attempt at an operation came to. `error` is a Winsock number when it failed; when it
// was done it is the packet's Win32 number (ERROR_MORE_DATA for a cut datagram, else 0).
struct Outcome {
  enum State { kDone, kWait, kFailed, kMoved } state;
  DWORD bytes = 0;
  DWORD error = 0;
};

Outcome Done(DWORD bytes, DWORD error = 0) { return {Outcome::kDone, bytes, error}; }
Outcome Wait() { return {Outcome::kWait, 0, 0}; }
Outcome Failed(int wsaError, DWORD bytes = 0) { return {Outcome::kFailed, bytes, static_cast<DWORD>(wsaError)}; }

size_t TotalLength(const sys::Buffer* buffers, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += buffers[i].length;
  return total;
}

// One receive from whichever of the socket's descriptors has data (the last one that had some
// first, as the blocking receive does).
Outcome TryReceive(SocketState& s, sys::Buffer* buffers, int count, struct sockaddr* from, int* fromLength) {
  if (s.type == SOCK_STREAM && TotalLength(buffers, count) == 0) {
    pollfd p{s.fd, POLLIN, 0};  // an empty receive only waits for data
    return poll(&p, 1, 0) > 0 ? Done(0) : Wait();
  }
  int fds[SocketState::kMaxDescriptors];
  const int n = s.Descriptors(fds);
  const int first = s.last_ready.load(std::memory_order_relaxed) % n;
  for (int k = 0; k < n; ++k) {
    const int i = (first + k) % n;
    bool truncated = false;
    const ssize_t got = sys::ReceiveFrom(fds[i], buffers, count, 0, from, fromLength, &truncated);
    if (got >= 0) {
      if (i != first) s.last_ready.store(i, std::memory_order_relaxed);
      ReenableNetworkEvents(s, FD_READ);  // as recv does
      return Done(static_cast<DWORD>(got), truncated && s.type == SOCK_DGRAM ? ERROR_MORE_DATA : 0);
    }
    if (!WouldBlock(errno)) return Failed(WinsockErrorFromErrno(errno));
  }
  return Wait();
}

// Drops `sent` bytes from the front of the operation's buffers.
void Advance(PendingOp& op, size_t sent) {
  while (op.first < op.count) {
    sys::Buffer& b = op.buffers[op.first];
    if (sent < b.length) {
      b.base = static_cast<char*>(b.base) + sent;
      b.length -= sent;
      return;
    }
    sent -= b.length;
    ++op.first;
  }
}

// Sends until every byte is taken or the socket would block.
Outcome SendStream(SocketState& s, PendingOp& op) {
  for (;;) {
    while (op.first < op.count && op.buffers[op.first].length == 0) ++op.first;
    if (op.first == op.count) return Done(op.done);
    const ssize_t sent = sys::SendTo(s.fd, op.buffers + op.first, op.count - op.first, 0, nullptr, 0);
    if (sent < 0) return WouldBlock(errno) ? Wait() : Failed(WinsockErrorFromErrno(errno), op.done);
    op.done += static_cast<DWORD>(sent);
    Advance(op, static_cast<size_t>(sent));
  }
}

Outcome SendDatagram(SocketState& s, PendingOp& op) {
  const ssize_t sent = sys::SendTo(s.fd, op.buffers, op.count, 0, &op.address, sizeof op.address);
  if (sent < 0) return WouldBlock(errno) ? Wait() : Failed(WinsockErrorFromErrno(errno));
  return Done(static_cast<DWORD>(sent));
}

void MarkConnected(SocketState& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.connecting = false;
  s.connected = true;
}

// A connect in progress: finished once the descriptor is writable or has an error.
Outcome CheckConnect(SocketState& s) {
  pollfd p{s.fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return Wait();
  // Only a failed connect reports an error or a hang-up: a clean one needs no SO_ERROR read.
  const int error = (p.revents & (POLLERR | POLLHUP)) != 0 ? sys::PendingError(s.fd) : 0;
  if (error != 0) return Failed(WinsockErrorFromErrno(error));
  MarkConnected(s);
  return Done(0);
}

void PutAddress(char* block, DWORD length, const sockaddr_in& address) {
  std::memset(block, 0, length);
  std::memcpy(block, &address, sizeof address);
}

// The descriptor that the process keeps in reserve for accepts, -1 while it has none.
struct AcceptReserve {
  std::mutex mu;
  int fd = -1;  // guarded by mu
};

AcceptReserve& Reserve() {
  static AcceptReserve* reserve = new AcceptReserve;  // never destroyed: reactor threads use it
  return *reserve;
}

void RefillReserve(AcceptReserve& reserve) {
  if (reserve.fd < 0) reserve.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Accepts one connection onto the descriptor number `target`, whose unconnected socket closes.
// The kernel gives the connection a new number before it can move: at the descriptor limit the
// reserve lends its slot for that moment. 0, or the errno of the failure.
int AcceptOnto(int listener, int target, sockaddr_in* peer, int* peerLength) {
  int fd = sys::Accept(listener, peer, peerLength);
  if (fd < 0 && !OutOfDescriptors(errno)) return errno;
  AcceptReserve& reserve = Reserve();
  std::unique_lock<std::mutex> lock(reserve.mu, std::defer_lock);
  if (fd < 0) {
    lock.lock();
    if (reserve.fd < 0) return EMFILE;
    sys::Close(reserve.fd);
    reserve.fd = -1;
    fd = sys::Accept(listener, peer, peerLength);
    if (fd < 0) {
      const int error = errno;
      RefillReserve(reserve);
      return error;
    }
  }
  const int moved = dup3(fd, target, O_CLOEXEC);
  const int error = moved < 0 ? errno : 0;
  sys::Close(fd);
  if (lock.owns_lock()) RefillReserve(reserve);
  return error;
}

// Accepts one connection into the operation's accept socket, whose number it keeps. Caller holds
// the listener's I/O lock.
Outcome TryAccept(SocketState& listener, PendingOp& op) {
  SocketState& target = *op.accepted;
  std::lock_guard<std::mutex> lock(target.io->mu);
  if (target.io->closed) return Failed(WSAENOTSOCK);  // leaves the connection for another accept
  sockaddr_in peer{};
  int peer_length = sizeof peer;
  const int error = AcceptOnto(listener.fd, target.fd, &peer, &peer_length);
  if (error != 0) return WouldBlock(error) ? Wait() : Failed(WinsockErrorFromErrno(error));
  Reactor::Instance().ForgetDescriptors(target);
  target.may_be_named.store(true);
  MarkConnected(target);
  // A listener bound to one address gives each connection that address and its port.
  sockaddr_in local{};
  {
    std::lock_guard<std::mutex> mode(listener.mu);
    local = listener.listen_name;
  }
  if (local.sin_addr.s_addr == INADDR_ANY) {
    int local_length = sizeof local;
    sys::GetSockName(target.fd, &local, &local_length);
  }
  PutAddress(op.accept_buffer + op.receive_length, op.local_length, local);
  PutAddress(op.accept_buffer + op.receive_length + op.local_length, op.remote_length, peer);
  if (op.receive_length == 0) return Done(0);
  sys::Buffer data{op.accept_buffer, op.receive_length};
  const Outcome first = TryReceive(target, &data, 1, nullptr, nullptr);
  if (first.state != Outcome::kWait) return first;
  // The accept completes with the first bytes: the operation waits on the new connection.
  op.kind = OpKind::kAcceptData;
  op.SetBuffers(&data, 1);
  std::shared_ptr<SocketState> accepted = std::move(op.accepted);
  target.io->reads.push_back(&op);
  if (!Reactor::Instance().Watch(accepted)) {
    target.io->reads.pop_back();
    return Failed(WSAENOBUFS);
  }
  return {Outcome::kMoved, 0, 0};
}

// The accept socket is no longer named by a waiting AcceptEx.
void EndAccept(SocketState& target) {
  std::lock_guard<std::mutex> lock(target.mu);
  target.accept_pending = false;
}

// A record for a new operation: the socket's spare, else a new one. Caller holds io.mu.
PendingOp* NewOp(SocketIo& io, OpKind kind, LPOVERLAPPED overlapped, const CompletionTarget& target) {
  PendingOp* op = io.spare;
  if (op == nullptr) return new PendingOp(kind, overlapped, target);
  io.spare = nullptr;
  op->Reset(kind, overlapped, target);
  return op;
}

// Frees a record, or keeps it as the socket's spare when it has none, so that a socket whose
// operations wait one at a time allocates once. Caller holds io.mu.
void FreeOp(SocketIo& io, PendingOp* op) {
  if (io.spare != nullptr || io.closed) {
    delete op;
    return;
  }
  op->accepted.reset();
  op->target = CompletionTarget{};
  op->overflow = std::vector<sys::Buffer>();
  op->owned = std::vector<char>();
  io.spare = op;
}

// Delivers the completion of a queued operation and frees it: freed first, so that an accept's
// hold on its accept socket is gone before the packet can be seen and the socket closed (its
// descriptor is free once closesocket returns).
void CompleteAndFree(PendingOp* op, DWORD bytes, DWORD error) {
  if (op->accepted) EndAccept(*op->accepted);
  const CompletionTarget target = op->target;
  const LPOVERLAPPED overlapped = op->overlapped;
  delete op;
  DeliverCompletion(target, overlapped, bytes, error);
}

// Delivers a finished attempt of an operation queued on io, whose spare its record may become.
void Finish(SocketIo& io, PendingOp* op, const Outcome& outcome) {
  const DWORD error = outcome.state == Outcome::kDone ? outcome.error : PacketError(static_cast<int>(outcome.error));
  if (op->accepted) EndAccept(*op->accepted);
  CompletionTarget target = std::move(op->target);
  const LPOVERLAPPED overlapped = op->overlapped;
  FreeOp(io, op);
  DeliverCompletion(target, overlapped, outcome.bytes, error);
}

Outcome AttemptRead(SocketState& s, PendingOp& op) {
  switch (op.kind) {
    case OpKind::kAccept:
      return TryAccept(s, op);
    default:
      return TryReceive(s, op.buffers, op.count, op.from, op.from_length);
  }
}

Outcome AttemptWrite(SocketState& s, PendingOp& op) {
  if (op.kind == OpKind::kConnect) {
    const Outcome connected = CheckConnect(s);
    if (connected.state != Outcome::kDone || op.count == 0) return connected;
    op.kind = OpKind::kSend;  // ConnectEx with data: the send follows
  }
  return op.kind == OpKind::kSendTo ? SendDatagram(s, op) : SendStream(s, op);
}

// Starts an operation: tried at once when nothing waits before it in its direction, else queued.
// Returns the at-once outcome (kDone, kFailed) or kWait when it was queued.
template <typename Attempt>
Outcome Start(const std::shared_ptr<SocketState>& s, std::deque<PendingOp*>& queue, PendingOp* op,
              Attempt attempt) {
  Outcome outcome = queue.empty() ? attempt(*s, *op) : Wait();
  if (outcome.state == Outcome::kMoved) return Wait();
  if (outcome.state != Outcome::kWait) {
    FreeOp(*s->io, op);
    return outcome;
  }
  queue.push_back(op);
  if (!Reactor::Instance().Watch(s)) {
    queue.pop_back();
    delete op;
    return Failed(WSAENOBUFS);
  }
  return Wait();
}

// The call's result for an at-once outcome: success delivers the packet too.
int Conclude(const Outcome& outcome, const CompletionTarget& target, LPOVERLAPPED overlapped, LPDWORD bytes) {
  switch (outcome.state) {
    case Outcome::kDone:
      DeliverCompletion(target, overlapped, outcome.bytes, outcome.error);
      if (outcome.error != 0) return Fail(WSA_IO_PENDING);
      if (bytes != nullptr) *bytes = outcome.bytes;
      SetError(0);
      return 0;
    case Outcome::kFailed:
      return Fail(static_cast<int>(outcome.error));
    default:
      return Fail(WSA_IO_PENDING);
  }
}

int StartReceive(SOCKET handle, const WSABUF* buffers, DWORD count, struct sockaddr* from, int* fromLength,
                 LPDWORD received, LPDWORD flags, LPWSAOVERLAPPED overlapped) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  sys::Buffer copies[kMaxBuffers];
  if (flags == nullptr || !CopyBuffers(buffers, count, copies)) return Fail(WSAEFAULT);
  if (s->type == SOCK_STREAM) from = nullptr;
  if (from != nullptr && (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
    return Fail(WSAEFAULT);
  }
  *flags = 0;
  MarkPending(overlapped);
  const CompletionTarget target = TargetOf(s);
  std::lock_guard<std::mutex> lock(s->io->mu);
  if (s->io->closed) return Fail(WSAENOTSOCK);
  PendingOp* op = NewOp(*s->io, OpKind::kReceive, overlapped, target);
  op->SetBuffers(copies, static_cast<int>(count));
  op->from = from;
  op->from_length = fromLength;
  const Outcome outcome = Start(s, s->io->reads, op, AttemptRead);
  return Conclude(outcome, target, overlapped, received);
}

int StartSend(SOCKET handle, const WSABUF* buffers, DWORD count, const struct sockaddr* to, int toLength,
              LPDWORD sent, LPWSAOVERLAPPED overlapped) {
  auto s = LookupSocket(handle);
  if (!s) return SOCKET_ERROR;
  sys::Buffer copies[kMaxBuffers];
  if (!CopyBuffers(buffers, count, copies)) return Fail(WSAEFAULT);
  const bool datagram = s->type == SOCK_DGRAM && to != nullptr;
  if (datagram) {
    if (toLength < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    if (to->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  }
  MarkPending(overlapped);
  const CompletionTarget target = TargetOf(s);
  std::lock_guard<std::mutex> lock(s->io->mu);
  if (s->io->closed) return Fail(WSAENOTSOCK);
  PendingOp* op = NewOp(*s->io, datagram || s->type == SOCK_DGRAM ? OpKind::kSendTo : OpKind::kSend, overlapped, target);
  op->SetBuffers(copies, static_cast<int>(count));
  if (datagram) std::memcpy(&op->address, to, sizeof op->address);
  if (op->kind == OpKind::kSendTo && !datagram) {
    // A connected datagram socket: send to its peer.
    int length = sizeof op->address;
    if (sys::GetPeerName(s->fd, &op->address, &length) != 0) {
      FreeOp(*s->io, op);
      return Fail(WSAENOTCONN);
    }
  }
  const Outcome outcome = Start(s, s->io->writes, op, AttemptWrite);
  return Conclude(outcome, target, overlapped, sent);
}

bool IsIPv4(const struct sockaddr* name, int length) {
  return name != nullptr && length >= static_cast<int>(sizeof(sockaddr_in)) && name->sa_family == AF_INET;
}

BOOL WINAPI ConnectExCall(SOCKET handle, const struct sockaddr* name, int nameLength, LPVOID sendBuffer,
                          DWORD sendLength, LPDWORD sent, LPOVERLAPPED overlapped) {
  auto s = LookupSocket(handle);
  if (!s) return FALSE;
  if (overlapped == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (sendBuffer == nullptr && sendLength > 0) return FailBool(WSAEINVAL);
  if (!IsIPv4(name, nameLength)) return FailBool(name == nullptr ? WSAEFAULT : WSAEAFNOSUPPORT);
  if (s->type != SOCK_STREAM) return FailBool(WSAEINVAL);
  if (!s->bound_by_bind.load() && sys::BoundPort(s->fd) == 0) return FailBool(WSAEINVAL);  // must be bound
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->connected) return FailBool(WSAEISCONN);
    if (s->listening || s->accept_pending) return FailBool(WSAEINVAL);
  }
  MarkPending(overlapped);
  const CompletionTarget target = TargetOf(s);
  std::lock_guard<std::mutex> lock(s->io->mu);
  if (s->io->closed) return FailBool(WSAENOTSOCK);
  if (!s->io->writes.empty()) return FailBool(WSAEALREADY);
  auto* op = new PendingOp(OpKind::kConnect, overlapped, target);
  if (sendLength > 0) {
    // The data is taken now: the caller may reuse its buffer as soon as the call returns.
    op->owned.assign(static_cast<const char*>(sendBuffer), static_cast<const char*>(sendBuffer) + sendLength);
    sys::Buffer data{op->owned.data(), sendLength};
    op->SetBuffers(&data, 1);
  }
  s->may_be_named.store(true);
  if (sys::Connect(s->fd, name, sizeof(sockaddr_in)) != 0) {
    const int error = errno;
    if (error == ECONNREFUSED) {
      // Windows reports a refused connect through the packet, as it does a later refusal.
      delete op;
      DeliverCompletion(target, overlapped, 0, ERROR_CONNECTION_REFUSED);
      return FailBool(WSA_IO_PENDING);
    }
    if (error != EINPROGRESS) {
      delete op;
      return FailBool(WinsockErrorFromErrno(error));
    }
    {
      std::lock_guard<std::mutex> mode(s->mu);
      s->connecting = true;
      s->connect_called = true;
    }
    const Outcome outcome = Start(s, s->io->writes, op, [](SocketState&, PendingOp&) { return Wait(); });
    return Conclude(outcome, target, overlapped, sent) == 0;
  }
  MarkConnected(*s);
  {
    std::lock_guard<std::mutex> mode(s->mu);
    s->connect_called = true;
  }
  op->kind = OpKind::kSend;
  const Outcome outcome = Start(s, s->io->writes, op, AttemptWrite);
  return Conclude(outcome, target, overlapped, sent) == 0;
}

BOOL WINAPI DisconnectExCall(SOCKET handle, LPOVERLAPPED overlapped, DWORD flags, DWORD reserved) {
  auto s = LookupSocket(handle);
  if (!s) return FALSE;
  if (reserved != 0 || (flags & ~static_cast<DWORD>(TF_REUSE_SOCKET)) != 0) return FailBool(WSAEINVAL);
  if (s->type != SOCK_STREAM) return FailBool(WSAEINVAL);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->connected) return FailBool(WSAENOTCONN);
  }
  if (overlapped != nullptr) MarkPending(overlapped);
  const CompletionTarget target = TargetOf(s);
  std::lock_guard<std::mutex> lock(s->io->mu);
  if (s->io->closed) return FailBool(WSAENOTSOCK);
  sys::Shutdown(s->fd, SD_SEND);
  if (flags & TF_REUSE_SOCKET) {
    // A fresh socket takes the number; what waited on the old connection ends as aborted.
    const int fresh = sys::Socket(SOCK_STREAM, 0);
    if (fresh < 0) return FailBool(WinsockErrorFromErrno(errno));
    for (PendingOp* op : s->io->reads) CompleteAndFree(op, 0, ERROR_OPERATION_ABORTED);
    for (PendingOp* op : s->io->writes) CompleteAndFree(op, 0, ERROR_OPERATION_ABORTED);
    s->io->reads.clear();
    s->io->writes.clear();
    Reactor::Instance().Unwatch(*s);
    const int moved = dup3(fresh, s->fd, O_CLOEXEC);
    const int dup_errno = errno;
    sys::Close(fresh);
    if (moved < 0) return FailBool(WinsockErrorFromErrno(dup_errno));
    std::lock_guard<std::mutex> mode(s->mu);
    s->connected = false;
    s->connecting = false;
    s->connect_called = false;
    s->connect_failed = false;
    s->pending_error = 0;
    s->shut_receive = false;
    s->shut_send = false;
    s->bound_address = 0;
    s->may_be_named.store(false);
    s->bound_by_bind.store(false);
  } else {
    std::lock_guard<std::mutex> mode(s->mu);
    s->connected = false;
    s->shut_send = true;  // a later send fails with WSAESHUTDOWN
  }
  if (overlapped == nullptr) return TRUE;
  // With an OVERLAPPED the call pends, as on Windows, though the work is done.
  DeliverCompletion(target, overlapped, 0, 0);
  return FailBool(WSA_IO_PENDING);
}

}  // namespace

void ReserveAcceptDescriptor() {
  AcceptReserve& reserve = Reserve();
  std::lock_guard<std::mutex> lock(reserve.mu);
  RefillReserve(reserve);
}

bool CopyBuffers(const WSABUF* in, DWORD count, sys::Buffer* out) {
  if ((in == nullptr && count > 0) || count > kMaxBuffers) return false;
  for (DWORD i = 0; i < count; ++i) out[i] = {in[i].buf, in[i].len};
  return true;
}

namespace {

CompletionTarget TargetIn(const PortBinding& binding, std::shared_ptr<const PortBinding> owned) {
  CompletionTarget target;
  if (!binding.Get(&target.port, &target.key)) target.late = std::move(owned);
  return target;
}

}  // namespace

CompletionTarget TargetOf(const std::shared_ptr<SocketState>& socket) {
  return TargetIn(socket->binding, std::shared_ptr<const PortBinding>(socket, &socket->binding));
}

CompletionTarget TargetOf(const std::shared_ptr<HandleObject>& object) {
  return TargetIn(object->binding, std::shared_ptr<const PortBinding>(object, &object->binding));
}

void DeliverCompletion(const CompletionTarget& target, LPOVERLAPPED overlapped, DWORD bytes, DWORD error) {
  HANDLE port = target.port;
  ULONG_PTR key = target.key;
  // A port bound while the operation waited gets its packet too.
  if (port == nullptr && target.late) target.late->Get(&port, &key);
  // The event is read first: once the packet is queued the OVERLAPPED may be reused. An event
  // with its low bit set takes the completion without a packet.
  const auto event = reinterpret_cast<ULONG_PTR>(overlapped->hEvent);
  overlapped->InternalHigh = bytes;
  overlapped->Internal = error;
  if (port != nullptr && !(event & 1)) QueueCompletion(port, key, overlapped, bytes, error);
  if ((event & ~static_cast<ULONG_PTR>(1)) != 0) SetEvent(reinterpret_cast<HANDLE>(event & ~static_cast<ULONG_PTR>(1)));
}

DWORD PacketError(int wsaError) {
  switch (wsaError) {
    case WSAECONNRESET:
    case WSAENETRESET: return ERROR_NETNAME_DELETED;
    case WSAECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case WSAECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case WSAENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case WSAEHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case WSAETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case WSAEMSGSIZE: return ERROR_MORE_DATA;
    case WSAENOTSOCK: return ERROR_OPERATION_ABORTED;  // the accept socket was closed meanwhile
    default: return static_cast<DWORD>(wsaError);
  }
}

void ProgressSocketIo(const std::shared_ptr<SocketState>& s, uint32_t events) {
  SocketIo& io = *s->io;
  std::lock_guard<std::mutex> lock(io.mu);
  if (io.closed) return;
  constexpr uint32_t kReadable = 0x001 | 0x008 | 0x010 | 0x2000;  // EPOLLIN, ERR, HUP, RDHUP
  constexpr uint32_t kWritable = 0x004 | 0x008 | 0x010;           // EPOLLOUT, ERR, HUP
  if (events & kReadable) {
    while (!io.reads.empty()) {
      PendingOp* op = io.reads.front();
      const Outcome outcome = AttemptRead(*s, *op);
      if (outcome.state == Outcome::kWait) break;
      io.reads.pop_front();
      if (outcome.state == Outcome::kMoved) continue;  // now waits on its accept socket
      Finish(io, op, outcome);
    }
  }
  if (events & kWritable) {
    while (!io.writes.empty()) {
      PendingOp* op = io.writes.front();
      const Outcome outcome = AttemptWrite(*s, *op);
      if (outcome.state == Outcome::kWait) break;
      io.writes.pop_front();
      Finish(io, op, outcome);
    }
    // Writable edges come with every acknowledgement: watched only while a write waits.
    if (io.writes.empty() && io.watcher && (io.watched_events & EPOLLOUT)) Reactor::Instance().Watch(s);
  }
}

void CancelSocketIo(SocketState& s) {
  SocketIo& io = *s.io;
  std::lock_guard<std::mutex> lock(io.mu);
  io.closed = true;
  for (std::deque<PendingOp*>* queue : {&io.reads, &io.writes}) {
    for (PendingOp* op : *queue) {
      CompleteAndFree(op, 0, ERROR_OPERATION_ABORTED);
    }
    queue->clear();
  }
  Reactor::Instance().Unwatch(s, true);
}

// The extension functions that WSAIoctl hands out.
LPFN_CONNECTEX ConnectExFunction() { return &ConnectExCall; }
LPFN_DISCONNECTEX DisconnectExFunction() { return &DisconnectExCall; }

}  // namespace kestrum::platform

using namespace kestrum::platform;
namespace sys = kestrum::sys;

int WINAPI WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                   LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  return WSASendTo(s, buffers, count, sent, flags, nullptr, 0, overlapped, routine);
}

int WINAPI WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                   LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  return WSARecvFrom(s, buffers, count, received, flags, nullptr, nullptr, overlapped, routine);
}

int WINAPI WSASendTo(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                     const struct sockaddr* to, int toLength, LPWSAOVERLAPPED overlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!LookupSocket(s)) return SOCKET_ERROR;  // WSAENOTSOCK comes before the other checks
  if (routine != nullptr) return Fail(WSAEOPNOTSUPP);
  if (overlapped != nullptr) {
    if (flags != 0) return Fail(WSAEOPNOTSUPP);
    return StartSend(s, buffers, count, to, toLength, sent, overlapped);
  }
  sys::Buffer copies[kMaxBuffers];
  if (sent == nullptr || !CopyBuffers(buffers, count, copies)) return Fail(WSAEFAULT);
  return SendCore(s, copies, static_cast<int>(count), static_cast<int>(flags), to, toLength, sent) == 0
             ? 0 : SOCKET_ERROR;
}

int WINAPI WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                       struct sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!LookupSocket(s)) return SOCKET_ERROR;
  if (routine != nullptr) return Fail(WSAEOPNOTSUPP);
  if (overlapped != nullptr) {
    if (flags != nullptr && *flags != 0) return Fail(WSAEOPNOTSUPP);
    return StartReceive(s, buffers, count, from, fromLength, received, flags, overlapped);
  }
  sys::Buffer copies[kMaxBuffers];
  if (received == nullptr || flags == nullptr || !CopyBuffers(buffers, count, copies)) return Fail(WSAEFAULT);
  const int in_flags = static_cast<int>(*flags);
  *flags = 0;
  return ReceiveCore(s, copies, static_cast<int>(count), in_flags, from, fromLength, received) == 0
             ? 0 : SOCKET_ERROR;
}

SOCKET WINAPI WSASocketA(int family, int type, int protocol, void* protocolInfo, unsigned group, DWORD) {
  if (protocolInfo != nullptr || group != 0) {
    SetError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  return socket(family, type, protocol);  // every socket here can take overlapped operations
}

BOOL WINAPI AcceptEx(SOCKET listener, SOCKET acceptSocket, LPVOID buffer, DWORD receiveLength,
                     DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD received,
                     LPOVERLAPPED overlapped) {
  auto s = LookupSocket(listener);
  if (!s) return FALSE;
  auto target = LookupSocket(acceptSocket);
  if (!target) return FALSE;
  if (overlapped == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr) return FailBool(WSAEFAULT);
  constexpr DWORD kMinAddressLength = sizeof(sockaddr_in) + 16;
  if (localAddressLength < kMinAddressLength || remoteAddressLength < kMinAddressLength) {
    return FailBool(WSAEFAULT);
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->listening) return FailBool(WSAEINVAL);
  }
  if (target == s || target->type != SOCK_STREAM) return FailBool(WSAEINVAL);
  if (target->may_be_named.load() && sys::BoundPort(target->fd) != 0) return FailBool(WSAEINVAL);
  {
    // An accept socket already connected, or already named by a waiting AcceptEx, is refused.
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->connected || target->listening || target->accept_pending) return FailBool(WSAEINVAL);
    target->accept_pending = true;
  }
  ReserveAcceptDescriptor();
  MarkPending(overlapped);
  const CompletionTarget completion = TargetOf(s);
  auto* op = new PendingOp(OpKind::kAccept, overlapped, completion);
  op->accepted = target;
  op->accept_buffer = static_cast<char*>(buffer);
  op->receive_length = receiveLength;
  op->local_length = localAddressLength;
  op->remote_length = remoteAddressLength;
  std::lock_guard<std::mutex> lock(s->io->mu);
  if (s->io->closed) {
    delete op;
    EndAccept(*target);
    return FailBool(WSAENOTSOCK);
  }
  const Outcome outcome = Start(s, s->io->reads, op, AttemptRead);
  if (outcome.state != Outcome::kWait) EndAccept(*target);
  target.reset();  // before the packet, as CompleteAndFree does
  return Conclude(outcome, completion, overlapped, received) == 0;
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  std::shared_ptr<SocketState> s;
  if (value <= 0xFFFFFFFFu && WSAStartupCount() > 0) {
    const DWORD saved = GetLastError();
    s = LookupSocket(static_cast<SOCKET>(value));
    SetError(saved);
  }
  if (!s) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !LookupHandle(handle)) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    SetError(ERROR_NOT_FOUND);
    return FALSE;
  }
  bool found = false;
  SocketIo& io = *s->io;
  std::lock_guard<std::mutex> lock(io.mu);
  for (std::deque<PendingOp*>* queue : {&io.reads, &io.writes}) {
    for (auto it = queue->begin(); it != queue->end();) {
      PendingOp* op = *it;
      if (overlapped != nullptr && op->overlapped != overlapped) {
        ++it;
        continue;
      }
      CompleteAndFree(op, 0, ERROR_OPERATION_ABORTED);
      it = queue->erase(it);
      found = true;
    }
  }
  if (found) return TRUE;
  SetError(ERROR_NOT_FOUND);
  return FALSE;
}

void WINAPI GetAcceptExSockaddrs(LPVOID buffer, DWORD receiveLength, DWORD localAddressLength,
                                 DWORD remoteAddressLength, struct sockaddr** local, LPINT localLength,
                                 struct sockaddr** remote, LPINT remoteLength) {
  char* base = static_cast<char*>(buffer);
  if (local != nullptr) *local = reinterpret_cast<struct sockaddr*>(base + receiveLength);
  if (localLength != nullptr) *localLength = sizeof(sockaddr_in);
  if (remote != nullptr) {
    *remote = reinterpret_cast<struct sockaddr*>(base + receiveLength + localAddressLength);
  }
  if (remoteLength != nullptr) *remoteLength = sizeof(sockaddr_in);
  (void)remoteAddressLength;
}
