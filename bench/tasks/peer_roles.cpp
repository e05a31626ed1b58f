// The anchors of the overlapped I/O benchmark: the same roles with Asio (an io_context run by two
// threads, as Kestrum runs two workers) and libuv (one loop: libuv runs a loop on one thread).
#include <asio.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/tasks/io_roles.h"

namespace kestrum::bench {

void RaiseIoThreadPriority() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kIoThreadNice);
}

namespace {

constexpr size_t kBuffer = 64u << 10;

// ---- Asio -----------------------------------------------------------------------------------------

using asio::ip::tcp;
using asio::ip::udp;

class AsioConnection : public std::enable_shared_from_this<AsioConnection> {
 public:
  AsioConnection(tcp::socket socket, bool echo) : m_socket(std::move(socket)), m_echo(echo) {
    asio::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
  }
  void Start() { Read(); }

 private:
  void Read() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_buffer), [self](const asio::error_code& error, size_t n) {
      if (error) return;
      if (!self->m_echo) return self->Read();
      asio::async_write(self->m_socket, asio::buffer(self->m_buffer, n),
                        [self](const asio::error_code& e, size_t) {
                          if (!e) self->Read();
                        });
    });
  }
  tcp::socket m_socket;
  const bool m_echo;
  char m_buffer[kBuffer];
};

class AsioServer : public Server {
 public:
  AsioServer(asio::io_context& io, ServerKind kind)
      : m_kind(kind), m_acceptor(io), m_udp(io) {
    if (kind == ServerKind::kUdpSink) {
      m_udp.open(udp::v4());
      m_udp.set_option(asio::socket_base::receive_buffer_size(4 << 20));
      m_udp.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
      for (int i = 0; i < kUdpReceives; ++i) ReceiveDatagram();
    } else {
      m_acceptor.open(tcp::v4());
      m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      m_acceptor.listen(1024);
      Accept();
    }
  }
  ~AsioServer() override {
    asio::error_code ignored;
    m_acceptor.close(ignored);
    m_udp.close(ignored);
  }
  uint16_t Port() const override {
    return m_kind == ServerKind::kUdpSink ? m_udp.local_endpoint().port() : m_acceptor.local_endpoint().port();
  }
  uint64_t Datagrams() const { return m_count.load(); }

 private:
  void Accept() {
    m_acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      if (error) return;
      std::make_shared<AsioConnection>(std::move(socket), m_kind == ServerKind::kEcho)->Start();
      Accept();
    });
  }
  void ReceiveDatagram() {
    auto slot = std::make_shared<std::pair<std::array<char, 2048>, udp::endpoint>>();
    m_udp.async_receive_from(asio::buffer(slot->first), slot->second,
                             [this, slot](const asio::error_code& error, size_t) {
                               if (error) return;
                               m_count.fetch_add(1, std::memory_order_relaxed);
                               ReceiveDatagram();
                             });
  }
  ServerKind m_kind;
  tcp::acceptor m_acceptor;
  udp::socket m_udp;
  std::atomic<uint64_t> m_count{0};
};

class AsioLibrary : public Library {
 public:
  AsioLibrary() : m_work(asio::make_work_guard(m_io)) {
    for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] {
      RaiseIoThreadPriority();
      m_io.run();
    });
  }
  ~AsioLibrary() override {
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads) t.join();
  }
  std::string Name() const override { return "Asio"; }
  std::unique_ptr<Server> Start(ServerKind kind) override { return std::make_unique<AsioServer>(m_io, kind); }
  uint64_t DatagramsReceived(Server& server) override { return static_cast<AsioServer&>(server).Datagrams(); }

  double ConnectionCycle(int total, int parallel) override {
    tcp::acceptor acceptor(m_io);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(1024);
    const tcp::endpoint target = acceptor.local_endpoint();
    std::function<void()> accept = [&] {
      acceptor.async_accept([&](const asio::error_code& error, tcp::socket socket) {
        if (error) return;
        socket.close();
        accept();
      });
    };
    accept();
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> remaining{total};
    std::atomic<int> failed{0};
    bool done = false;
    struct Cycle : std::enable_shared_from_this<Cycle> {
      Cycle(asio::io_context& io) : socket(io) {}
      tcp::socket socket;
      char byte;
    };
    std::function<void()> next;
    auto finish = [&] {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    };
    std::function<void(std::shared_ptr<Cycle>)> run = [&](std::shared_ptr<Cycle> c) {
      c->socket = tcp::socket(m_io);
      c->socket.async_connect(target, [&, c](const asio::error_code& error) {
        if (error) {
          failed.fetch_add(1);
          return finish();
        }
        c->socket.async_read_some(asio::buffer(&c->byte, 1), [&, c](const asio::error_code&, size_t) {
          c->socket.close();
          if (remaining.fetch_sub(1) <= 1) return finish();
          run(c);
        });
      });
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < parallel; ++i) asio::post(m_io, [&run, this] { run(std::make_shared<Cycle>(m_io)); });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before closing: the connects still in flight then fail, as they should.
    const bool ok = done && failed.load() == 0 && remaining.load() <= 0;
    asio::post(m_io, [&] { acceptor.close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the closing handlers drain
    return ok ? seconds : -1;
  }

 private:
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
};

// ---- libuv ----------------------------------------------------------------------------------------

// One loop on its own thread; work reaches it through an async handle.
class UvLoop {
 public:
  UvLoop() {
    uv_loop_init(&m_loop);
    uv_async_init(&m_loop, &m_wake, [](uv_async_t* a) { static_cast<UvLoop*>(a->data)->Drain(); });
    m_wake.data = this;
    m_thread = std::thread([this] {
      RaiseIoThreadPriority();
      uv_run(&m_loop, UV_RUN_DEFAULT);
    });
  }
  ~UvLoop() {
    Run([this] {
      uv_walk(&m_loop, [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      }, nullptr);
    });
    m_thread.join();
    uv_loop_close(&m_loop);
  }
  uv_loop_t* Loop() { return &m_loop; }
  // Runs fn on the loop's thread and waits for it.
  void Run(std::function<void()> fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_work.push_back([&] {
        fn();
        std::lock_guard<std::mutex> l(mu);
        ran = true;
        cv.notify_all();
      });
    }
    uv_async_send(&m_wake);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ran; });
  }

 private:
  void Drain() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      work.swap(m_work);
    }
    for (auto& fn : work) fn();
  }
  uv_loop_t m_loop;
  uv_async_t m_wake;
  std::thread m_thread;
  std::mutex m_mu;
  std::vector<std::function<void()>> m_work;
};

struct UvConnection {
  uv_tcp_t tcp;
  bool echo;
  char buffer[kBuffer];
  uv_write_t write;
};

void UvCloseFree(uv_handle_t* h) { delete static_cast<UvConnection*>(h->data); }

void UvAlloc(uv_handle_t* h, size_t, uv_buf_t* b) {
  auto* c = static_cast<UvConnection*>(h->data);
  *b = uv_buf_init(c->buffer, sizeof c->buffer);
}

// Echoes with uv_try_write, which writes at once as Asio's and Kestrum's sends do when the socket
// has room, so reading stays on. Only when the socket does not take all of it does reading stop
// until the rest is written, since the rest still lies in the one buffer.
void UvRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
  auto* c = static_cast<UvConnection*>(stream->data);
  if (n < 0) return uv_close(reinterpret_cast<uv_handle_t*>(stream), UvCloseFree);
  if (n == 0 || !c->echo) return;
  uv_buf_t out = uv_buf_init(c->buffer, static_cast<unsigned>(n));
  const int written = uv_try_write(stream, &out, 1);
  if (written == n) return;
  if (written < 0 && written != UV_EAGAIN) return uv_close(reinterpret_cast<uv_handle_t*>(stream), UvCloseFree);
  const int taken = written < 0 ? 0 : written;
  uv_read_stop(stream);
  out = uv_buf_init(c->buffer + taken, static_cast<unsigned>(n - taken));
  c->write.data = c;
  uv_write(&c->write, stream, &out, 1, [](uv_write_t* w, int status) {
    auto* conn = static_cast<UvConnection*>(w->data);
    if (status < 0) return uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), UvCloseFree);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->tcp), UvAlloc, UvRead);
  });
}

class UvServer : public Server {
 public:
  UvServer(UvLoop& loop, ServerKind kind) : m_loop(loop), m_kind(kind) {
    m_loop.Run([this] {
      sockaddr_in address;
      uv_ip4_addr("127.0.0.1", 0, &address);
      if (m_kind == ServerKind::kUdpSink) {
        uv_udp_init(m_loop.Loop(), &m_udp);
        m_udp.data = this;
        uv_udp_bind(&m_udp, reinterpret_cast<const sockaddr*>(&address), 0);
        int size = 4 << 20;
        uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&m_udp), &size);
        uv_udp_recv_start(&m_udp,
                          [](uv_handle_t* h, size_t, uv_buf_t* b) {
                            auto* s = static_cast<UvServer*>(h->data);
                            *b = uv_buf_init(s->m_datagram, sizeof s->m_datagram);
                          },
                          [](uv_udp_t* u, ssize_t n, const uv_buf_t*, const sockaddr* from, unsigned) {
                            if (n > 0 || (n == 0 && from != nullptr)) {
                              static_cast<UvServer*>(u->data)->m_count.fetch_add(1, std::memory_order_relaxed);
                            }
                          });
        sockaddr_in name;
        int length = sizeof name;
        uv_udp_getsockname(&m_udp, reinterpret_cast<sockaddr*>(&name), &length);
        m_port = ntohs(name.sin_port);
      } else {
        uv_tcp_init(m_loop.Loop(), &m_listener);
        m_listener.data = this;
        uv_tcp_bind(&m_listener, reinterpret_cast<const sockaddr*>(&address), 0);
        uv_listen(reinterpret_cast<uv_stream_t*>(&m_listener), 1024, [](uv_stream_t* server, int status) {
          if (status < 0) return;
          auto* s = static_cast<UvServer*>(server->data);
          auto* c = new UvConnection;
          c->echo = s->m_kind == ServerKind::kEcho;
          uv_tcp_init(s->m_loop.Loop(), &c->tcp);
          c->tcp.data = c;
          if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
            return uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), UvCloseFree);
          }
          uv_tcp_nodelay(&c->tcp, 1);
          uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), UvAlloc, UvRead);
        });
        sockaddr_in name;
        int length = sizeof name;
        uv_tcp_getsockname(&m_listener, reinterpret_cast<sockaddr*>(&name), &length);
        m_port = ntohs(name.sin_port);
      }
    });
  }
  ~UvServer() override {
    m_loop.Run([this] {
      uv_close(m_kind == ServerKind::kUdpSink ? reinterpret_cast<uv_handle_t*>(&m_udp)
                                              : reinterpret_cast<uv_handle_t*>(&m_listener),
               nullptr);
    });
    m_loop.Run([] {});  // the close callback has run
  }
  uint16_t Port() const override { return m_port; }
  uint64_t Datagrams() const { return m_count.load(); }

 private:
  UvLoop& m_loop;
  ServerKind m_kind;
  uv_tcp_t m_listener;
  uv_udp_t m_udp;
  uint16_t m_port = 0;
  char m_datagram[2048];
  std::atomic<uint64_t> m_count{0};
};

class UvLibrary : public Library {
 public:
  std::string Name() const override { return "libuv"; }
  std::unique_ptr<Server> Start(ServerKind kind) override { return std::make_unique<UvServer>(m_loop, kind); }
  uint64_t DatagramsReceived(Server& server) override { return static_cast<UvServer&>(server).Datagrams(); }

  double ConnectionCycle(int total, int parallel) override {
    struct State {
      uv_tcp_t listener;
      sockaddr_in target;
      int remaining;
      int failed = 0;
      bool done = false;
      std::mutex mu;
      std::condition_variable cv;
      void Finish() {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
      }
    } state;
    state.remaining = total;
    struct Client {
      uv_tcp_t tcp;
      uv_connect_t connect;
      State* state;
      char byte;
    };
    static void (*start)(Client*) = nullptr;
    start = [](Client* c) {
      uv_tcp_init(c->tcp.loop, &c->tcp);
      c->tcp.data = c;
      c->connect.data = c;
      uv_tcp_connect(&c->connect, &c->tcp, reinterpret_cast<const sockaddr*>(&c->state->target),
                     [](uv_connect_t* req, int status) {
                       auto* cl = static_cast<Client*>(req->data);
                       if (status < 0) {
                         cl->state->failed++;
                         return cl->state->Finish();
                       }
                       uv_read_start(reinterpret_cast<uv_stream_t*>(&cl->tcp),
                                     [](uv_handle_t* h, size_t, uv_buf_t* b) {
                                       *b = uv_buf_init(&static_cast<Client*>(h->data)->byte, 1);
                                     },
                                     [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
                                       if (n == 0) return;
                                       uv_close(reinterpret_cast<uv_handle_t*>(s), [](uv_handle_t* h) {
                                         auto* x = static_cast<Client*>(h->data);
                                         if (--x->state->remaining <= 0) return x->state->Finish();
                                         start(x);
                                       });
                                     });
                     });
    };
    std::vector<std::unique_ptr<Client>> clients;
    m_loop.Run([&] {
      uv_ip4_addr("127.0.0.1", 0, &state.target);
      uv_tcp_init(m_loop.Loop(), &state.listener);
      state.listener.data = &state;
      uv_tcp_bind(&state.listener, reinterpret_cast<const sockaddr*>(&state.target), 0);
      uv_listen(reinterpret_cast<uv_stream_t*>(&state.listener), 1024, [](uv_stream_t* server, int status) {
        if (status < 0) return;
        auto* accepted = new uv_tcp_t;
        uv_tcp_init(server->loop, accepted);
        if (uv_accept(server, reinterpret_cast<uv_stream_t*>(accepted)) == 0) {
          uv_close(reinterpret_cast<uv_handle_t*>(accepted), [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); });
        } else {
          uv_close(reinterpret_cast<uv_handle_t*>(accepted), [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); });
        }
      });
      int length = sizeof state.target;
      uv_tcp_getsockname(&state.listener, reinterpret_cast<sockaddr*>(&state.target), &length);
    });
    const auto begin = std::chrono::steady_clock::now();
    m_loop.Run([&] {
      for (int i = 0; i < parallel; ++i) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->state = &state;
        clients.back()->tcp.loop = m_loop.Loop();
        start(clients.back().get());
      }
    });
    {
      std::unique_lock<std::mutex> lock(state.mu);
      state.cv.wait_for(lock, std::chrono::seconds(120), [&] { return state.done; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const bool ok = state.done && state.failed == 0;  // closing below cancels connects in flight
    m_loop.Run([&] {
      uv_close(reinterpret_cast<uv_handle_t*>(&state.listener), nullptr);
      for (auto& c : clients) {
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&c->tcp))) uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), nullptr);
      }
    });
    m_loop.Run([] {});
    return ok ? seconds : -1;
  }

 private:
  UvLoop m_loop;
};

}  // namespace

std::unique_ptr<Library> MakeAsio() { return std::make_unique<AsioLibrary>(); }
std::unique_ptr<Library> MakeLibuv() { return std::make_unique<UvLibrary>(); }

}  // namespace kestrum::bench
