// WSAEventSelect and WSAEnumNetworkEvents: Winsock's recording and re-enabling rules, carried
// out by the threads that wait on the event (no helper thread relays readiness).
#include "platform/posix/sockets.h"
#include "platform/posix/sys_net.h"

namespace kestrum::platform {
namespace {


// What to poll for, on the socket's own descriptor and on its companions. Caller holds
// SelectMutex().
void Interest(SocketState& s, short* own, short* companions) {
  const long want = s.network_events & s.enabled;
  const bool stream = s.type == SOCK_STREAM;
  std::lock_guard<std::mutex> lock(s.mu);
  *own = 0;
  *companions = 0;
  if (s.listening) {
    if (want & FD_ACCEPT) *own |= POLLIN;
    return;
  }
  if (want & (FD_READ | FD_CLOSE)) *own |= POLLIN;
  if ((want & FD_READ) && !stream) *companions |= POLLIN;
  if (stream && s.connecting) *own |= POLLOUT;
  else if ((want & FD_WRITE) && (!stream || s.connected)) *own |= POLLOUT;
  if (stream && s.connected && (want & FD_CLOSE) && !s.close_recorded) *own |= POLLRDHUP;
  if (s.muted & POLLHUP) *own = 0;
  *own &= static_cast<short>(~s.muted);
}

// Records the network events that the poll results show. Caller holds SelectMutex().
void Record(SocketState& s, short own, bool companionReadable) {
  const long want = s.network_events & s.enabled;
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
      } else if ((want & FD_WRITE) && (own & POLLOUT) && (!stream || s.connected)) {
        newly |= FD_WRITE;
      }
      const bool readable = (own & POLLIN) || companionReadable;
      size_t pending = 0;
      if (stream && (own & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) sys::BytesAvailable(s.fd, &pending);
      if ((want & FD_READ) && readable && (!stream || pending > 0)) newly |= FD_READ;
      // A graceful close is reported once the data before it has been read; a reset at once.
      if (stream && s.connected && (want & FD_CLOSE) && !s.close_recorded) {
        const bool reset = (own & POLLERR) != 0;
        const bool ended = (own & (POLLRDHUP | POLLHUP)) != 0 || ((own & POLLIN) && pending == 0);
        if (reset || (ended && pending == 0)) {
          newly |= FD_CLOSE;
          s.errors[FD_CLOSE_BIT] = reset ? WinsockErrorFromErrno(sys::PendingError(s.fd)) : 0;
          if (reset && s.errors[FD_CLOSE_BIT] == 0) s.errors[FD_CLOSE_BIT] = WSAECONNRESET;
          s.close_recorded = true;
        }
      }
    }
  }
  if (newly == 0) {
    // Readiness that records nothing would wake every wait at once, for ever: mute it until a
    // call re-enables an event (a finished connect changed what is asked, so it mutes nothing).
    if (!connect_ended) s.muted |= (own & (POLLERR | POLLHUP)) ? POLLHUP : static_cast<short>(own & (POLLIN | POLLRDHUP | POLLOUT));
    return;
  }
  s.recorded |= newly;
  s.enabled &= ~newly;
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
  Record(s, own_events, companion_readable);
}

void ReenableNetworkEvents(SocketState& s, long events) {
  if (!s.selected.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(SelectMutex());
  if (!s.event) return;
  s.enabled |= events;
  s.muted = 0;
  if (s.event->BlockedCount() > 0) RecordReadyEvents(s);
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
  accepted.enabled = FD_ALL_EVENTS;
  accepted.event->selected.push_back(&accepted);
  accepted.selected = true;
  std::lock_guard<std::mutex> mode(accepted.mu);
  accepted.nonblocking = true;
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
    short own = 0;
    bool companion_readable = false;
    for (size_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == descriptors[0]) {
        own |= fds[i].revents;
        continue;
      }
      for (int d = 1; d < n; ++d) {
        if (fds[i].fd == descriptors[d] && (fds[i].revents & POLLIN)) companion_readable = true;
      }
    }
    if (own != 0 || companion_readable) Record(*s, own, companion_readable);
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
    // A new selection clears the record, and Winsock records again what has already happened:
    // a connection closed before it is reported closed again.
    socket->close_recorded = false;
  }
  std::lock_guard<std::mutex> lock(SelectMutex());
  socket->recorded = 0;
  socket->muted = 0;
  for (int& error : socket->errors) error = 0;
  if (!target) return 0;
  socket->event = target;
  socket->network_events = networkEvents;
  socket->enabled = FD_ALL_EVENTS;
  target->selected.push_back(socket.get());
  socket->selected = true;
  RecordReadyEvents(*socket);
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
  if (socket->event && (socket->network_events & socket->enabled) != 0) RecordReadyEvents(*socket);
  events->lNetworkEvents = socket->recorded;
  for (int i = 0; i < FD_MAX_EVENTS; ++i) {
    events->iErrorCode[i] = (socket->recorded & (1L << i)) ? socket->errors[i] : 0;
    socket->errors[i] = 0;
  }
  socket->recorded = 0;
  if (target) target->Reset();
  return 0;
}
