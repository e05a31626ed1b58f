// select over poll(), with Winsock's fd_set and its meanings of readable, writable and except.
//
// Deviation from Windows: a socket closed by another thread during the wait ends it with
// WSAEINTR, as the blocking calls of this layer do; a close in the wait's first millisecond is
// seen when that millisecond ends. The first poll goes without the descriptors that carry a
// close (made per wait), since most waits end within it: a socket ready to write, an answer on
// loopback.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/posix/sockets.h"

namespace kestrum::platform {
namespace {

enum Set { kRead, kWrite, kExcept, kSetCount };

struct Watched {
  std::shared_ptr<SocketState> socket;
  int set;
  bool ready = false;
};

int Fail(int error) {
  SetError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

// What the poll results say of one watched socket. `own` holds the revents of its own
// descriptor, `companion` whether a companion descriptor is readable.
bool IsReady(SocketState& s, int set, short own, bool companion) {
  std::lock_guard<std::mutex> lock(s.mu);
  const bool stream = s.type == SOCK_STREAM;
  // Linux shows a failed connect as writable; Winsock shows it in the except set only.
  if (stream && s.connecting && (own & (POLLOUT | POLLERR | POLLHUP))) FinishConnect(s);
  switch (set) {
    case kRead:
      if (s.listening) return (own & POLLIN) != 0;
      if (!stream) return companion || (own & (POLLIN | POLLERR)) != 0;
      return s.connected && (own & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
    case kWrite:
      if (s.listening) return false;
      return (!stream || s.connected) && (own & POLLOUT) != 0;
    default:
      // Urgent data read inline is normal data: readable, not an exception.
      return s.connect_failed || ((own & POLLPRI) != 0 && !s.oob_inline);
  }
}

// What to poll the socket's own descriptor for; 0 when it cannot become ready in this set
// without another call on it (poll would still report the hang-up of a fresh stream socket).
short Interest(SocketState& s, int set, bool* settled) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (set == kExcept && s.connect_failed) *settled = true;
  const bool idle = s.type == SOCK_STREAM && !s.listening && !s.connecting && !s.connected;
  switch (set) {
    case kRead: return idle ? 0 : POLLIN | POLLRDHUP;
    case kWrite: return idle || s.listening ? 0 : POLLOUT;
    default: return static_cast<short>(s.connecting ? POLLPRI | POLLOUT : s.connected ? POLLPRI : 0);
  }
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

int WINAPI __WSAFDIsSet(SOCKET s, fd_set* set) {
  if (set == nullptr) return 0;
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

int WINAPI select(int, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const struct timeval* timeout) {
  fd_set* sets[kSetCount] = {readSet, writeSet, exceptSet};
  std::vector<Watched> watched;
  for (int set = 0; set < kSetCount; ++set) {
    if (sets[set] == nullptr) continue;
    if (sets[set]->fd_count > FD_SETSIZE) return Fail(WSAEINVAL);
    const size_t start = watched.size();
    for (u_int i = 0; i < sets[set]->fd_count; ++i) {
      auto socket = LookupSocket(sets[set]->fd_array[i]);
      if (!socket) return SOCKET_ERROR;  // WSANOTSOCK or WSANOTINITIALISED, set by the lookup
      // A socket listed twice in one set is watched, and counted, once.
      bool listed = false;
      for (size_t w = start; w < watched.size(); ++w) listed = listed || watched[w].socket == socket;
      if (!listed) watched.push_back({std::move(socket), set});
    }
  }
  if (watched.empty()) return Fail(WSAEINVAL);
  uint64_t waitMs = 0;
  const bool forever = timeout == nullptr;
  if (!forever) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Rounded up, so that a wait of some microseconds does not turn into a busy poll.
    waitMs = static_cast<uint64_t>(timeout->tv_sec) * 1000u + (static_cast<uint64_t>(timeout->tv_usec) + 999u) / 1000u;
  }
  const uint64_t deadline = MonotonicMs() + waitMs;
  std::vector<std::unique_ptr<CloseWake>> wakes;  // made once the first poll found nothing
  bool wakeless = false;  // a socket without a close wake: look at `closed` in short steps

  PollSet fds;
  std::vector<size_t> first(watched.size());  // index of each watched socket's own entry
  std::vector<int> counts(watched.size());    // its number of entries
  for (;;) {
    fds.clear();
    bool settled = false;  // a socket is ready without any poll (a failed connect)
    for (size_t w = 0; w < watched.size(); ++w) {
      SocketState& s = *watched[w].socket;
      int descriptors[SocketState::kMaxDescriptors];
      const int n = watched[w].set == kRead ? s.Descriptors(descriptors) : 1;
      descriptors[0] = s.fd;
      first[w] = fds.size();
      counts[w] = n;
      const short events = Interest(s, watched[w].set, &settled);
      fds.push_back({events != 0 ? descriptors[0] : -1, events, 0});
      for (int d = 1; d < n; ++d) fds.push_back({descriptors[d], POLLIN, 0});
      fds.push_back({wakes.empty() ? -1 : wakes[w]->fd(), POLLIN, 0});
    }
    int wait = settled ? 0 : -1;
    if (!forever && !settled) {
      const uint64_t now = MonotonicMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    if (wakeless && (wait < 0 || wait > kCloseCheckMs)) wait = kCloseCheckMs;
    constexpr int kUnwatchedMs = 1;
    const bool unwatched = wakes.empty();
    if (unwatched && (wait < 0 || wait > kUnwatchedMs)) wait = kUnwatchedMs;
    const int polled = poll(fds.data(), fds.size(), wait);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Fail(WinsockErrorFromErrno(errno));

    int ready = 0;
    for (size_t w = 0; w < watched.size(); ++w) {
      const pollfd* entries = fds.data() + first[w];
      // Closed meanwhile.
      if (entries[counts[w]].revents != 0 || watched[w].socket->closed.load()) return Fail(WSAEINTR);
      bool companion = false;
      for (int d = 1; d < counts[w]; ++d) companion = companion || (entries[d].revents & POLLIN) != 0;
      watched[w].ready = IsReady(*watched[w].socket, watched[w].set, entries[0].revents, companion);
      if (watched[w].ready) ++ready;
    }
    if (unwatched && ready == 0 && (forever || MonotonicMs() < deadline)) {
      for (const Watched& entry : watched) {
        wakes.push_back(std::make_unique<CloseWake>(*entry.socket));
        wakeless = wakeless || wakes.back()->fd() < 0;
      }
      // Closed before its wake was made: `closed` says so, and the next pass looks.
      if (polled == 0) continue;
    }
    // poll() may wake for a condition that is no readiness in Winsock's sense (a reset socket
    // in the except set); then wait on, in steps of at most 10 ms, so as not to spin on it.
    if (ready == 0 && (forever || MonotonicMs() < deadline)) {
      if (polled > 0) {
        const uint64_t now = MonotonicMs();
        Sleep(forever ? 10u : static_cast<DWORD>(std::min<uint64_t>(10u, deadline > now ? deadline - now : 0)));
      }
      continue;
    }
    for (int set = 0; set < kSetCount; ++set) {
      if (sets[set] != nullptr) sets[set]->fd_count = 0;
    }
    for (const Watched& entry : watched) {
      if (entry.ready) KestrumFdSetAdd(entry.socket->fd, sets[entry.set]);
    }
    // The count is that of the sockets left in the sets: one set passed twice holds, and
    // counts, a socket ready in both roles once.
    int count = 0;
    for (int set = 0; set < kSetCount; ++set) {
      bool again = false;
      for (int before = 0; before < set; ++before) again = again || sets[before] == sets[set];
      if (sets[set] != nullptr && !again) count += static_cast<int>(sets[set]->fd_count);
    }
    return count;
  }
}
