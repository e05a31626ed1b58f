// Floods an echo server on 127.0.0.1 with more connections than it can hold, and says what it
// did with them: each flood connection sends a line and waits for it back, or for the server to
// close it unanswered (refused). A probe connection opened before the flood sends a line every
// few milliseconds throughout, and its round trips are measured. Once every flood connection is
// answered or refused they all close, and a second round of fresh connections shows whether
// the server takes connections again.
//
//   echo_flood --port P [--connections N] [--recovery M] [--max-probe-ms T] [--seconds S]
//
// Prints one line of figures per phase. Exits 0 when the probe was answered every time (within
// T ms if T is given), some flood connections were echoed, every one was answered or refused
// within S seconds (30), and all M recovery connections were echoed within S seconds more; 1
// otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

sockaddr_in Server(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The probe: one connection that sends a numbered line and waits for it back, again and again.
class Probe {
 public:
  explicit Probe(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = Server(port);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    const int one = 1;
    if (ok_) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Probe() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void Start(int everyMs) {
    thread_ = std::thread([this, everyMs] { Run(everyMs); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The round trips that started between two times (after Stop): their count, the longest, the
  // 99th percentile.
  void Report(const char* phase, Clock::time_point from, Clock::time_point to) {
    std::vector<double> sorted;
    Trip worst{from, 0};
    for (const Trip& trip : trips_) {
      if (trip.start < from || trip.start >= to) continue;
      sorted.push_back(trip.ms);
      if (trip.ms > worst.ms) worst = trip;
    }
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    std::printf("probe %s: %zu round trips, max %.2f ms (%.0f ms in), p99 %.2f ms\n", phase, sorted.size(),
                worst.ms, std::chrono::duration<double, std::milli>(worst.start - from).count(), p99);
  }
  double Max() const {
    double most = 0;
    for (const Trip& trip : trips_) most = std::max(most, trip.ms);
    return most;
  }
  int Failures() const { return failures_.load(); }

 private:
  void Run(int everyMs) {
    for (int n = 0; !stop_ && failures_ == 0; ++n) {
      char line[32];
      const int length = std::snprintf(line, sizeof line, "probe %d\n", n);
      const auto start = Clock::now();
      if (send(fd_, line, static_cast<size_t>(length), MSG_NOSIGNAL) != length || !ReadBack(length, 5000)) {
        ++failures_;
        break;
      }
      trips_.push_back({start, MsSince(start)});
      std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
  }
  bool ReadBack(int length, int timeoutMs) {
    char reply[32];
    int got = 0;
    const auto start = Clock::now();
    while (got < length) {
      pollfd p{fd_, POLLIN, 0};
      const int left = timeoutMs - static_cast<int>(MsSince(start));
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      const ssize_t n = recv(fd_, reply + got, static_cast<size_t>(length - got), 0);
      if (n <= 0) return false;
      got += static_cast<int>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  struct Trip {
    Clock::time_point start;
    double ms;
  };
  std::vector<Trip> trips_;  // written by the probe thread, read after Stop
  std::thread thread_;
};

enum class Fate { kPending, kEchoed, kRefused };

struct Connection {
  int fd = -1;
  bool sent = false;
  std::string line;
  std::string got;
  Fate fate = Fate::kPending;
};

struct Tally {
  int echoed = 0, refused = 0, unanswered = 0, failed_to_open = 0;
};

// Opens `count` connections at once and follows each until it is echoed or closed unanswered,
// or the time is up. The connections stay open for the caller to close.
Tally Flood(unsigned short port, int count, double waitMs, std::vector<Connection>& connections) {
  Tally tally;
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const sockaddr_in server = Server(port);
  connections.assign(static_cast<size_t>(count), Connection{});
  int open = 0;
  for (int i = 0; i < count; ++i) {
    Connection& c = connections[static_cast<size_t>(i)];
    c.line = "hello " + std::to_string(i) + "\n";
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++tally.failed_to_open;
      continue;
    }
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
      c.fate = Fate::kRefused;
      ++tally.refused;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &event);
    ++open;
  }
  const auto start = Clock::now();
  epoll_event events[256];
  while (open > 0 && MsSince(start) < waitMs) {
    const int n = epoll_wait(epoll_fd, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      Connection& c = connections[events[k].data.u32];
      if (c.fate != Fate::kPending) continue;
      if (!c.sent && (events[k].events & EPOLLOUT) && !(events[k].events & (EPOLLERR | EPOLLHUP))) {
        c.sent = send(c.fd, c.line.data(), c.line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(c.line.size());
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u32 = events[k].data.u32;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
      }
      char buffer[64];
      for (;;) {
        const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          c.got.append(buffer, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events[k].events & (EPOLLERR | EPOLLHUP)))
          break;
        // Closed (or reset) by the server.
        c.fate = c.got == c.line ? Fate::kEchoed : Fate::kRefused;
        break;
      }
      if (c.fate == Fate::kPending && c.got == c.line) c.fate = Fate::kEchoed;
      if (c.fate != Fate::kPending) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        --open;
        (c.fate == Fate::kEchoed ? tally.echoed : tally.refused)++;
      }
    }
  }
  tally.unanswered = open;
  close(epoll_fd);
  return tally;
}

void CloseAll(std::vector<Connection>& connections) {
  for (Connection& c : connections) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int count = 3000, recovery = 100, seconds = 30;
  double max_probe_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--connections")) count = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--recovery")) recovery = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--max-probe-ms")) max_probe_ms = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  if (port == 0) {
    std::fprintf(stderr, "usage: echo_flood --port P [--connections N] [--recovery M] [--max-probe-ms T]\n");
    return 2;
  }
  // The flood's own side needs a descriptor per connection.
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(std::max(count, recovery)) + 64;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  Probe probe(port);  // connected before the flood, so that the server holds it
  if (!probe.ok()) {
    std::fprintf(stderr, "cannot connect the probe to 127.0.0.1:%u\n", port);
    return 1;
  }
  probe.Start(5);
  std::vector<Connection> connections;
  const auto flood_start = Clock::now();
  const Tally flood = Flood(port, count, seconds * 1000.0, connections);
  std::printf("flood: %d connections in %.0f ms: %d echoed, %d refused, %d unanswered, %d not opened\n", count,
              MsSince(flood_start), flood.echoed, flood.refused, flood.unanswered, flood.failed_to_open);
  const auto flood_end = Clock::now();
  CloseAll(connections);

  // The server sees the flood's connections close; fresh ones are taken again once it has.
  const auto recovery_start = Clock::now();
  Tally again;
  for (int attempt = 0; attempt == 0 || MsSince(recovery_start) < seconds * 1000.0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = Flood(port, recovery, 2000, connections);
    CloseAll(connections);
    if (again.echoed == recovery) break;
  }
  std::printf("recovery: %d of %d fresh connections echoed (%d refused, %d unanswered) after %.0f ms\n",
              again.echoed, recovery, again.refused, again.unanswered, MsSince(recovery_start));
  const auto end = Clock::now();
  probe.Stop();
  probe.Report("during the flood", flood_start, flood_end);
  probe.Report("while it closed and during recovery", flood_end, end);
  std::printf("probe: %d unanswered\n", probe.Failures());

  bool ok = probe.Failures() == 0 && flood.echoed > 0 && flood.unanswered == 0 && flood.failed_to_open == 0 &&
            again.echoed == recovery;
  if (max_probe_ms > 0 && probe.Max() > max_probe_ms) ok = false;
  return ok ? 0 : 1;
}
