// WSAEventSelect and WSAEnumNetworkEvents: Winsock's recording and re-enabling rules, carried
// out by the threads that wait on the event (no helper thread relays readiness).
#include "platform/posix/sockets.h"
#include "platform/posix/sys_net.h"

namespace kestrum::platform {
namespace {


// What to poll for, on the socket's own descriptor and on its companions. Caller holds
// SelectMutex().
void Interest(SocketState& s, short* own, short* companions) {
  const long want = s.network_events & s.enabled.load(std::memory_order_relaxed);
  const bool stream = s.type == SOCK_STREAM;
  std::lock_guard<std::mutex> lock(s.mu);
  *own = 0;
  *companions = 0;
  if (s.listening) {
    if (want & FD_ACCEPT) *own |= POLLIN;
    return;
  }
  // Shut both ways, the socket has nothing left to record (and polls hung up at once).
  if (stream && s.shut_receive && s.shut_send) return;
  // After shutdown(SD_RECEIVE) neither FD_READ nor FD_CLOSE is recorded.
  if ((want & (FD_READ | FD_CLOSE)) && !s.shut_receive) *own |= POLLIN;
  if ((want & FD_READ) && !stream && !s.shut_receive) *companions |= POLLIN;
  if (stream && s.connecting) *own |= POLLOUT;
  else if ((want & FD_WRITE) && (!stream || s.connected)) *own |= POLLOUT;
  else if (stream && s.connected && s.connect_called && (want & FD_CONNECT)) *own |= POLLOUT;
  if (stream && s.connected && (want & FD_OOB)) *own |= POLLPRI;
  if (stream && s.connected && (want & FD_CLOSE) && !s.close_recorded && !s.shut_receive) *own |= POLLRDHUP;
  if (s.muted & POLLHUP) *own = 0;
  *own &= static_cast<short>(~s.muted);
}

// Records the network events that the poll results show; `asked` is what the socket's own
// descriptor was polled for. Caller holds SelectMutex().
void Record(SocketState& s, short own, short asked, bool companionReadable) {
  const long want = s.network_events & s.enabled.load(std::memory_order_relaxed);
  const bool stream = s.type == SOCK_STREAM;
  long newly = 0;
  bool connect_ended = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.listening) {
      if ((want & FD_ACCEPT) && (own & POLLIN)) newly |= FD_ACCEPT;
    } else {
      if (stream && s.connecting && (own & (POLLOUT | POLLERR | POLLHUP))) {
        const int error = FinishConnect(s);
        connect_ended = true;
        if (want & FD_CONNECT) {
          newly |= FD_CONNECT;
          s.errors[FD_CONNECT_BIT] = error;
        }
        if (error == 0 && (want & FD_WRITE)) newly |= FD_WRITE;
      } else {
        if ((want & FD_WRITE) && (own & POLLOUT) && (!stream || s.connected)) newly |= FD_WRITE;
        // A socket connected before its selection reports the connection all the same, once.
        if (stream && s.connected && s.connect_called && (want & FD_CONNECT)) {
          newly |= FD_CONNECT;
          s.errors[FD_CONNECT_BIT] = 0;
        }
      }
      if (stream && s.connected && (want & FD_OOB) && (own & POLLPRI) && !s.oob_inline) newly |= FD_OOB;
      const bool readable = ((own & POLLIN) || companionReadable) && !s.shut_receive;
      // A stream readable while its end was watched for and not seen holds data; otherwise only
      // the count tells data still to read from the close alone.
      size_t pending = 0;
      if (stream && (own & POLLIN) && (asked & POLLRDHUP) && !(own & (POLLRDHUP | POLLHUP | POLLERR))) {
        pending = 1;
      } else if (stream && (own & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        sys::BytesAvailable(s.fd, &pending);
      }
      if ((want & FD_READ) && readable && (!stream || pending > 0)) newly |= FD_READ;
      // A graceful close is reported once the data before it has been read; a reset at once, as
      // an aborted connection. A socket that shut its own receiving down records none.
      if (stream && s.connected && (want & FD_CLOSE) && !s.close_recorded && !s.shut_receive) {
        const bool reset = (own & POLLERR) != 0;
        const bool ended = (own & (POLLRDHUP | POLLHUP)) != 0 || ((own & POLLIN) && pending == 0);
        if (reset || (ended && pending == 0)) {
          newly |= FD_CLOSE;
          int error = reset ? WinsockErrorFromErrno(sys::PendingError(s.fd)) : 0;
          if (reset && (error == 0 || error == WSAECONNRESET)) error = WSAECONNABORTED;
          s.errors[FD_CLOSE_BIT] = error;
          s.close_recorded = true;
        }
      }
    }
  }
  if (newly == 0) {
    // Readiness that records nothing would wake every wait at once, for ever: mute it until a
    // call re-enables an event. A finished connect changed what is asked, so it mutes nothing;
    // a hang-up or error mutes the whole descriptor of an ended stream, and nothing of a
    // datagram socket, which still receives after one.
    if (connect_ended) return;
    if (!(own & (POLLERR | POLLHUP))) s.muted |= static_cast<short>(own & (POLLIN | POLLRDHUP | POLLOUT));
    else if (stream) s.muted |= POLLHUP;
    return;
  }
  s.recorded |= newly;
  s.enabled.fetch_and(~newly, std::memory_order_relaxed);
  if (s.event) s.event->Set();
}

}  // namespace

std::mutex& SelectMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void RecordReadyEvents(SocketState& s) {
  short own, companions;
  Interest(s, &own, &companions);
  if (own == 0 && companions == 0) return;
  int fds[SocketState::kMaxDescriptors];
  const int n = s.Descriptors(fds);
  pollfd polled[SocketState::kMaxDescriptors];
  int count = 0;
  if (own) polled[count++] = {fds[0], own, 0};
  if (companions) {
    for (int i = 1; i < n; ++i) polled[count++] = {fds[i], companions, 0};
  }
  if (poll(polled, count, 0) <= 0) return;
  short own_events = 0;
  bool companion_readable = false;
  for (int i = 0; i < count; ++i) {
    if (polled[i].fd == fds[0]) own_events |= polled[i].revents;
    else if (polled[i].revents & POLLIN) companion_readable = true;
  }
  Record(s, own_events, own, companion_readable);
}

void ReenableNetworkEvents(SocketState& s, long events) {
  // Re-enabled also while no selection is in force: the next one records the event again.
  if ((s.enabled.load(std::memory_order_relaxed) & events) != events) {
    s.enabled.fetch_or(events, std::memory_order_relaxed);
  }
  if (!s.selected.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(SelectMutex());
  if (!s.event) return;
  s.muted = 0;
  // Datagrams left of a coalesced run are queued as far as the socket's reader can tell, though
  // no descriptor polls readable for them.
  if ((events & FD_READ) && s.HoldsCoalesced() &&
      (s.network_events & s.enabled.load(std::memory_order_relaxed) & FD_READ)) {
    s.recorded |= FD_READ;
    s.enabled.fetch_and(~FD_READ, std::memory_order_relaxed);
    s.event->Set();
    return;
  }
  if (s.event->BlockedCount() == 0) return;
  RecordReadyEvents(s);
  // Nothing ready yet: the blocked waiters poll again, with what the socket asks for now.
  s.event->Repoll();
}

void DeselectSocket(SocketState& s) {
  std::lock_guard<std::mutex> lock(SelectMutex());
  if (!s.event) return;
  auto& list = s.event->selected;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == &s) {
      list.erase(it);
      break;
    }
  }
  s.event.reset();
  s.network_events = 0;
  s.selected = false;
}

void InheritSelection(SocketState& listener, SocketState& accepted) {
  std::lock_guard<std::mutex> lock(SelectMutex());
  if (!listener.event) return;
  accepted.event = listener.event;
  accepted.network_events = listener.network_events;
  accepted.enabled.store(FD_ALL_EVENTS, std::memory_order_relaxed);
  accepted.event->selected.push_back(&accepted);
  accepted.selected = true;
  std::lock_guard<std::mutex> mode(accepted.mu);
  accepted.nonblocking = true;
}

bool EventObject::PollsMore() {
  std::lock_guard<std::mutex> lock(SelectMutex());
  return !selected.empty();
}

void EventObject::AddPollFds(PollSet& fds) {
  Waitable::AddPollFds(fds);
  std::lock_guard<std::mutex> lock(SelectMutex());
  for (SocketState* s : selected) {
    short own, companions;
    Interest(*s, &own, &companions);
    int descriptors[SocketState::kMaxDescriptors];
    const int n = s->Descriptors(descriptors);
    if (own) fds.push_back({descriptors[0], own, 0});
    if (companions) {
      for (int i = 1; i < n; ++i) fds.push_back({descriptors[i], companions, 0});
    }
  }
}

void EventObject::OnPolled(const pollfd* fds, size_t count) {
  bool any = false;
  for (size_t i = 1; i < count; ++i) any = any || fds[i].revents != 0;
  if (!any) return;
  std::lock_guard<std::mutex> lock(SelectMutex());
  for (SocketState* s : selected) {
    int descriptors[SocketState::kMaxDescriptors];
    const int n = s->Descriptors(descriptors);
    short own = 0, asked = 0;
    bool companion_readable = false;
    for (size_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == descriptors[0]) {
        own |= fds[i].revents;
        asked |= fds[i].events;
        continue;
      }
      for (int d = 1; d < n; ++d) {
        if (fds[i].fd == descriptors[d] && (fds[i].revents & POLLIN)) companion_readable = true;
      }
    }
    if (own != 0 || companion_readable) Record(*s, own, asked, companion_readable);
  }
}

}  // namespace kestrum::platform

using namespace kestrum::platform;

int WINAPI WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  std::shared_ptr<EventObject> target;
  if (event != nullptr) target = LookupEvent(event);
  if ((event != nullptr && !target) || (event == nullptr && networkEvents != 0)) {
    SetError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  DeselectSocket(*socket);
  {
    std::lock_guard<std::mutex> mode(socket->mu);
    socket->nonblocking = true;  // selecting makes the socket non-blocking
  }
  // A new selection keeps what was recorded and not yet enumerated, and does not record again
  // what was already reported and not re-enabled since.
  std::lock_guard<std::mutex> lock(SelectMutex());
  socket->muted = 0;
  if (!target) return 0;
  socket->event = target;
  socket->network_events = networkEvents;
  target->selected.push_back(socket.get());
  socket->selected = true;
  RecordReadyEvents(*socket);
  if ((socket->recorded & networkEvents) != 0) target->Set();
  return 0;
}

int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (events == nullptr) {
    SetError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::shared_ptr<EventObject> target;
  if (event != nullptr && !(target = LookupEvent(event))) {
    SetError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  std::lock_guard<std::mutex> lock(SelectMutex());
  if (socket->event && (socket->network_events & socket->enabled.load(std::memory_order_relaxed)) != 0) {
    RecordReadyEvents(*socket);
  }
  // Only the events of the selection in force are reported; the error slots of the others are
  // left as the caller set them.
  const long reported = socket->recorded & socket->network_events;
  events->lNetworkEvents = reported;
  for (int i = 0; i < FD_MAX_EVENTS; ++i) {
    if (!(reported & (1L << i))) continue;
    events->iErrorCode[i] = socket->errors[i];
    socket->errors[i] = 0;
  }
  socket->recorded &= ~reported;
  if (target) target->Reset();
  return 0;
}
