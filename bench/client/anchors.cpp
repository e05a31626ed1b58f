// Servers and anchors of the client benchmark, on the system's own sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <asio.hpp>
#include <atomic>
#include <boost/circular_buffer.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/client/socket_bench.h"

namespace clientbench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Listener(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    Die("listener");
  }
  *port = ntohs(local.sin_port);
  return fd;
}

int Connected(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) Die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return target;
}

}  // namespace

// ---- Servers --------------------------------------------------------------------------------

struct SinkServer::State {
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable changed;
  uint64_t generation = 0;  // connections accepted
  uint64_t armed = 0;       // generation when Arm was called
  uint64_t bytes = 0;       // of the last connection
  Clock::time_point first;
  Clock::time_point last;
  std::vector<std::thread> readers;
};

SinkServer::SinkServer() : m_state(new State) {
  m_state->listener = Listener(&m_port);
  m_state->acceptor = std::thread([s = m_state] {
    while (!s->stop) {
      pollfd p = {s->listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(s->listener, nullptr, nullptr);
      if (fd < 0) continue;
      uint64_t mine;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        mine = ++s->generation;
        s->bytes = 0;
      }
      s->readers.emplace_back([s, fd, mine] {
        std::vector<char> buffer(1 << 18);
        for (;;) {
          const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          std::lock_guard<std::mutex> lock(s->mu);
          if (s->generation != mine) continue;
          if (s->bytes == 0) s->first = Clock::now();
          s->bytes += static_cast<uint64_t>(got);
          s->last = Clock::now();
          s->changed.notify_all();
        }
        close(fd);
      });
    }
  });
}

SinkServer::~SinkServer() {
  m_state->stop = true;
  m_state->acceptor.join();
  for (std::thread& t : m_state->readers) t.join();
  close(m_state->listener);
  delete m_state;
}

void SinkServer::Arm() {
  std::lock_guard<std::mutex> lock(m_state->mu);
  m_state->armed = m_state->generation;
}

double SinkServer::WaitFor(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(m_state->mu);
  m_state->changed.wait(lock, [&] { return m_state->generation > m_state->armed && m_state->bytes >= bytes; });
  return std::chrono::duration<double>(m_state->last - m_state->first).count();
}

struct EchoServer::State {
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<std::thread> workers;
};

EchoServer::EchoServer() : m_state(new State) {
  m_state->listener = Listener(&m_port);
  m_state->acceptor = std::thread([s = m_state] {
    while (!s->stop) {
      pollfd p = {s->listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(s->listener, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      s->workers.emplace_back([fd] {
        char buffer[65536];
        for (;;) {
          const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          ssize_t sent = 0;
          while (sent < got) {
            const ssize_t done = send(fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (done <= 0) break;
            sent += done;
          }
        }
        close(fd);
      });
    }
  });
}

EchoServer::~EchoServer() {
  m_state->stop = true;
  m_state->acceptor.join();
  for (std::thread& t : m_state->workers) t.join();
  close(m_state->listener);
  delete m_state;
}

// ---- Anchors --------------------------------------------------------------------------------

double PlainSendLoop(SinkServer& sink, uint64_t total, size_t chunk) {
  sink.Arm();
  const int fd = Connected(sink.Port());
  std::vector<char> data(chunk, 'p');
  uint64_t sent = 0;
  while (sent < total) {
    const ssize_t done = send(fd, data.data(), static_cast<size_t>(std::min<uint64_t>(chunk, total - sent)), 0);
    if (done <= 0) Die("send");
    sent += static_cast<uint64_t>(done);
  }
  const double seconds = sink.WaitFor(total);
  close(fd);
  return seconds;
}

namespace {

struct UvBulk {
  uv_loop_t loop;
  uv_tcp_t tcp;
  uv_connect_t connect;
  std::vector<char> data;
  std::vector<uv_write_t> writes;
  uint64_t total = 0;
  uint64_t queued = 0;
  size_t chunk = 0;

  void Queue(uv_write_t* request) {
    if (queued >= total) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - queued));
    uv_buf_t buffer = uv_buf_init(data.data(), static_cast<unsigned>(n));
    queued += n;
    request->data = this;
    uv_write(request, reinterpret_cast<uv_stream_t*>(&tcp), &buffer, 1, [](uv_write_t* r, int status) {
      if (status != 0) Die("uv_write");
      static_cast<UvBulk*>(r->data)->Queue(r);
    });
  }
};

}  // namespace

double LibuvBulkSend(SinkServer& sink, uint64_t total, size_t chunk, int inFlight) {
  sink.Arm();
  UvBulk bulk;
  bulk.data.assign(chunk, 'u');
  bulk.writes.resize(static_cast<size_t>(inFlight));
  bulk.total = total;
  bulk.chunk = chunk;
  uv_loop_init(&bulk.loop);
  uv_tcp_init(&bulk.loop, &bulk.tcp);
  const sockaddr_in target = LoopbackAddress(sink.Port());
  bulk.connect.data = &bulk;
  uv_tcp_connect(&bulk.connect, &bulk.tcp, reinterpret_cast<const sockaddr*>(&target), [](uv_connect_t* c, int status) {
    if (status != 0) Die("uv_tcp_connect");
    auto* b = static_cast<UvBulk*>(c->data);
    for (uv_write_t& w : b->writes) b->Queue(&w);
  });
  uv_run(&bulk.loop, UV_RUN_DEFAULT);
  const double seconds = sink.WaitFor(total);
  uv_close(reinterpret_cast<uv_handle_t*>(&bulk.tcp), nullptr);
  uv_run(&bulk.loop, UV_RUN_DEFAULT);
  uv_loop_close(&bulk.loop);
  return seconds;
}

namespace {

struct UvPing {
  uv_loop_t loop;
  uv_tcp_t tcp;
  uv_connect_t connect;
  std::vector<char> out;
  std::vector<char> in;
  size_t got = 0;
  int left = 0;
  Clock::time_point start;
  double seconds = 0;

  // The echo can arrive before the write's own callback has run: a request per write.
  void Ping() {
    uv_buf_t buffer = uv_buf_init(out.data(), static_cast<unsigned>(out.size()));
    uv_write(new uv_write_t, reinterpret_cast<uv_stream_t*>(&tcp), &buffer, 1, [](uv_write_t* request, int status) {
      if (status != 0) Die("uv_write");
      delete request;
    });
  }
};

}  // namespace

double LibuvPingPong(EchoServer& echo, int rounds, size_t size) {
  UvPing ping;
  ping.out.assign(size, 'l');
  ping.in.resize(size);
  ping.left = rounds;
  uv_loop_init(&ping.loop);
  uv_tcp_init(&ping.loop, &ping.tcp);
  uv_tcp_nodelay(&ping.tcp, 1);
  ping.tcp.data = &ping;
  const sockaddr_in target = LoopbackAddress(echo.Port());
  ping.connect.data = &ping;
  uv_tcp_connect(&ping.connect, &ping.tcp, reinterpret_cast<const sockaddr*>(&target), [](uv_connect_t* c, int status) {
    if (status != 0) Die("uv_tcp_connect");
    auto* p = static_cast<UvPing*>(c->data);
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&p->tcp),
        [](uv_handle_t* h, size_t, uv_buf_t* buffer) {
          auto* q = static_cast<UvPing*>(h->data);
          *buffer = uv_buf_init(q->in.data() + q->got, static_cast<unsigned>(q->in.size() - q->got));
        },
        [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
          auto* q = static_cast<UvPing*>(s->data);
          if (n < 0) Die("uv_read");
          q->got += static_cast<size_t>(n);
          if (q->got < q->in.size()) return;
          q->got = 0;
          if (--q->left == 0) {
            q->seconds = Seconds(q->start);
            uv_read_stop(s);
            return;
          }
          q->Ping();
        });
    p->start = Clock::now();
    p->Ping();
  });
  uv_run(&ping.loop, UV_RUN_DEFAULT);
  uv_close(reinterpret_cast<uv_handle_t*>(&ping.tcp), nullptr);
  uv_run(&ping.loop, UV_RUN_DEFAULT);
  uv_loop_close(&ping.loop);
  return ping.seconds;
}

double PollPingPong(EchoServer& echo, int rounds, size_t size) {
  const int fd = Connected(echo.Port());
  std::vector<char> out(size, 'q'), in(size);
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) != 1) Die("poll");
    if (send(fd, out.data(), size, 0) != static_cast<ssize_t>(size)) Die("send");
    size_t got = 0;
    while (got < size) {
      p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) Die("poll");
      const ssize_t n = recv(fd, in.data() + got, size - got, 0);
      if (n <= 0) Die("recv");
      got += static_cast<size_t>(n);
    }
  }
  const double seconds = Seconds(start);
  close(fd);
  return seconds;
}

double AsioPostRoundTrips(int rounds) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  unsigned long sink = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::promise<unsigned long> result;
    std::future<unsigned long> future = result.get_future();
    asio::post(context, [&result, r] { result.set_value(static_cast<unsigned long>(r) + 1); });
    sink += future.get();
  }
  const double seconds = Seconds(start);
  guard.reset();
  runner.join();
  if (sink == 0) std::puts("");
  return seconds;
}

double BoostRing(uint64_t total, size_t chunk) {
  boost::circular_buffer<char> ring(64 * 1024);
  std::mutex mu;
  std::condition_variable changed;
  std::thread producer([&] {
    std::vector<char> data(chunk, 'b');
    uint64_t written = 0;
    while (written < total) {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return ring.capacity() - ring.size() >= chunk; });
      ring.insert(ring.end(), data.begin(), data.end());
      written += chunk;
      changed.notify_all();
    }
  });
  std::vector<char> out(chunk);
  uint64_t read = 0;
  uint64_t check = 0;
  const auto start = Clock::now();
  while (read < total) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return ring.size() >= chunk; });
    std::copy(ring.begin(), ring.begin() + static_cast<long>(chunk), out.begin());
    ring.erase_begin(chunk);
    read += chunk;
    check += static_cast<unsigned char>(out[0]);
    changed.notify_all();
  }
  const double seconds = Seconds(start);
  producer.join();
  if (check == 0) std::puts("");
  return seconds;
}

// The same ring without a lock: one producer, one consumer, each yielding while the ring is
// full or empty, as a lock-free queue is used.
double BoostSpscRing(uint64_t total, size_t chunk) {
  boost::lockfree::spsc_queue<char, boost::lockfree::capacity<64 * 1024>> ring;
  std::thread producer([&] {
    std::vector<char> data(chunk, 'b');
    uint64_t written = 0;
    while (written < total) {
      size_t put = 0;
      while (put < chunk) {
        const size_t n = ring.push(data.data() + put, chunk - put);
        if (n == 0) std::this_thread::yield();
        put += n;
      }
      written += chunk;
    }
  });
  std::vector<char> out(chunk);
  uint64_t read = 0;
  uint64_t check = 0;
  const auto start = Clock::now();
  while (read < total) {
    size_t got = 0;
    while (got < chunk) {
      const size_t n = ring.pop(out.data() + got, chunk - got);
      if (n == 0) std::this_thread::yield();
      got += n;
    }
    read += chunk;
    check += static_cast<unsigned char>(out[0]);
  }
  const double seconds = Seconds(start);
  producer.join();
  if (check == 0) std::puts("");
  return seconds;
}

}  // namespace clientbench
