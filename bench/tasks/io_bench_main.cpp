// Overlapped I/O benchmark: Kestrum's tasks and overlapped sockets against Asio and libuv on
// loopback, all measured in the same run, reported as ratios.
//   TCP echo (64 B and 16 KiB messages, 1 and 32 connections): round trips per second and p99
//   latency, driven by one common client; one-way bulk transfer; connections opened and closed
//   per second (each library connects and accepts with its own calls); 512-byte UDP datagrams
//   received per second from one common sender.
// Usage: overlapped_io_bench [seconds per case, default 2] [--counts|--cycles Kestrum|Asio|libuv]
//   --counts runs only the 64-byte one-connection echo of that library and prints its round
//   trips, for dividing the counts of `strace -c -f` or `perf stat` over the run (the common
//   client's calls are in them too, the same for every library); --cycles runs only its
//   connections opened and closed. io_bench_runs.sh repeats the whole run and prints each
//   ratio's median, lowest and highest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tasks/io_roles.h"

using kestrum::bench::Library;
using kestrum::bench::Server;
using kestrum::bench::ServerKind;
using Clock = std::chrono::steady_clock;

namespace {

double g_seconds = 2.0;

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct EchoResult {
  double round_trips_per_second = 0;
  double p99_us = 0;
};

// Ping-pong on every connection from one epoll thread: send a message, wait for all of it back.
EchoResult Echo(uint16_t port, int connections, size_t size) {
  struct Conn {
    int fd = -1;
    size_t sent = 0, received = 0;
    Clock::time_point started;
  };
  std::vector<Conn> conns;
  const int ep = epoll_create1(0);
  std::vector<char> out(size, 'e'), in(size);
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(port);
    if (fd < 0) return {};
    Conn c;
    c.fd = fd;
    conns.push_back(c);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto send_some = [&](size_t i) {
    Conn& c = conns[i];
    while (c.sent < size) {
      const ssize_t n = send(c.fd, out.data() + c.sent, size - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      c.sent += static_cast<size_t>(n);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c.sent < size ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };
  const auto warm_end = Clock::now() + std::chrono::milliseconds(200);
  const auto end = warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_seconds));
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].started = Clock::now();
    send_some(i);
  }
  uint64_t trips = 0;
  epoll_event events[64];
  while (Clock::now() < end) {
    const int n = epoll_wait(ep, events, 64, 100);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      Conn& c = conns[i];
      if (events[k].events & EPOLLOUT) send_some(i);
      if (!(events[k].events & EPOLLIN)) continue;
      const ssize_t got = recv(c.fd, in.data(), size - c.received, MSG_DONTWAIT);
      if (got <= 0) continue;
      c.received += static_cast<size_t>(got);
      if (c.received < size) continue;
      const auto now = Clock::now();
      if (now >= warm_end) {
        ++trips;
        latencies.push_back(std::chrono::duration<double, std::micro>(now - c.started).count());
      }
      c.sent = c.received = 0;
      c.started = now;
      send_some(i);
    }
  }
  for (Conn& c : conns) close(c.fd);
  close(ep);
  EchoResult r;
  r.round_trips_per_second = static_cast<double>(trips) / g_seconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p99_us = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

// One connection sending 64 KiB blocks as fast as the receiver takes them; bytes per second.
double Bulk(uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  std::vector<char> block(64 << 10, 'b');
  const auto warm_end = Clock::now() + std::chrono::milliseconds(200);
  const auto end = warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_seconds));
  uint64_t bytes = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    if (now >= warm_end) bytes += static_cast<uint64_t>(n);
  }
  close(fd);
  return static_cast<double>(bytes) / g_seconds;
}

// Datagrams per second that the library's sink received from one blasting sender.
double Datagrams(Library& library, Server& server) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char datagram[512];
  std::memset(datagram, 'u', sizeof datagram);
  const auto warm_end = Clock::now() + std::chrono::milliseconds(200);
  const auto end = warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_seconds));
  uint64_t first = 0;
  bool counting = false;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (!counting && now >= warm_end) {
      first = library.DatagramsReceived(server);
      counting = true;
    }
    for (int i = 0; i < 64; ++i) sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(fd);
  return static_cast<double>(library.DatagramsReceived(server) - first) / g_seconds;
}

void Row(const char* what, const std::vector<double>& values, const std::vector<std::string>& names,
         const char* unit, bool higher_is_better) {
  std::printf("%-34s", what);
  for (size_t i = 0; i < values.size(); ++i) std::printf(" %12.0f", values[i]);
  std::printf("  %-10s", unit);
  for (size_t i = 1; i < values.size(); ++i) {
    const double ratio = values[i] > 0 ? values[0] / values[i] : 0;
    std::printf("  %s/%s %.2f", names[0].c_str(), names[i].c_str(), ratio);
  }
  std::printf("%s\n", higher_is_better ? "" : "  (lower is better)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::max(0.2, std::atof(argv[1]));
  const bool cycles = argc > 3 && std::strcmp(argv[2], "--cycles") == 0;
  const char* counts = argc > 3 && (cycles || std::strcmp(argv[2], "--counts") == 0) ? argv[3] : nullptr;
  std::vector<std::unique_ptr<Library>> libraries;
  if (counts != nullptr) {
    std::unique_ptr<Library> library;
    if (std::strcmp(counts, "Kestrum") == 0) library = kestrum::bench::MakeKestrum();
    if (std::strcmp(counts, "Asio") == 0) library = kestrum::bench::MakeAsio();
    if (std::strcmp(counts, "libuv") == 0) library = kestrum::bench::MakeLibuv();
    if (!library) return 2;
    if (cycles) {
      constexpr int kTotal = 20000;
      const double seconds = library->ConnectionCycle(kTotal, 8);
      std::printf("%s: %d connections opened and closed in %.3f s\n", counts, kTotal, seconds);
      return 0;
    }
    auto server = library->Start(ServerKind::kEcho);
    const EchoResult r = Echo(server->Port(), 1, 64);
    std::printf("%s echo 64 B x 1 conn: %.0f round trips after the warm-up (%.0f/s)\n", counts,
                r.round_trips_per_second * g_seconds, r.round_trips_per_second);
    return 0;
  }
  libraries.push_back(kestrum::bench::MakeKestrum());
  libraries.push_back(kestrum::bench::MakeAsio());
  libraries.push_back(kestrum::bench::MakeLibuv());
  std::vector<std::string> names;
  for (auto& l : libraries) names.push_back(l->Name());
  std::printf("%-34s", "case");
  for (auto& n : names) std::printf(" %12s", n.c_str());
  std::printf("\n");

  for (size_t size : {size_t{64}, size_t{16384}}) {
    for (int connections : {1, 32}) {
      std::vector<double> rate, p99;
      for (auto& l : libraries) {
        auto server = l->Start(ServerKind::kEcho);
        const EchoResult r = Echo(server->Port(), connections, size);
        rate.push_back(r.round_trips_per_second);
        p99.push_back(r.p99_us);
      }
      char label[80];
      std::snprintf(label, sizeof label, "echo %zu B x %d conn: trips/s", size, connections);
      Row(label, rate, names, "1/s", true);
      std::snprintf(label, sizeof label, "echo %zu B x %d conn: p99", size, connections);
      Row(label, p99, names, "us", false);
    }
  }
  {
    std::vector<double> rate;
    for (auto& l : libraries) {
      auto server = l->Start(ServerKind::kSink);
      rate.push_back(Bulk(server->Port()) / 1e6);
    }
    Row("bulk one-way, 1 conn", rate, names, "MB/s", true);
  }
  {
    std::vector<double> rate;
    constexpr int kTotal = 4000;
    for (auto& l : libraries) {
      const double seconds = l->ConnectionCycle(kTotal, 8);
      rate.push_back(seconds > 0 ? kTotal / seconds : 0);
    }
    Row("connections opened+closed, 8 par.", rate, names, "1/s", true);
  }
  {
    std::vector<double> rate;
    for (auto& l : libraries) {
      auto server = l->Start(ServerKind::kUdpSink);
      rate.push_back(Datagrams(*l, *server));
    }
    Row("UDP 512 B datagrams received", rate, names, "1/s", true);
  }
  return 0;
}
