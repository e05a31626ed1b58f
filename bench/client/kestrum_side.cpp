// Kestrum's side of the client benchmark: the threaded client, the blocking client, requests
// and the ring buffer, through their exported interfaces.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/client/socket_bench.h"
#include "client/async_client_socket.h"
#include "client/client_socket.h"
#include "client/stream_ring_buffer.h"
#include "platform/platform.h"

namespace clientbench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const unsigned long kLoopback = htonl(INADDR_LOOPBACK);

void Die(const char* what, int error) {
  std::fprintf(stderr, "%s failed: %d\n", what, error);
  std::exit(1);
}

// Every report is a no-op unless a test case overrides it.
class Quiet : public CAsyncClientSocket::ICallback {
 public:
  void OnConnectSuccessful() override { SetEvent(connected); }
  void OnConnectFailed(int error) override { Die("connect", error); }
  void OnSendSuccessful() override {}
  void OnSendFailed(int error) override { Die("send", error); }
  void OnReceiveSuccessful() override {}
  void OnReceiveFailed(int error) override { Die("receive", error); }
  void OnShutdownSuccessful() override {}
  void OnShutdownFailed(int) override {}
  void OnDataArrived(void*, int) override {}
  void OnDataSended(void*, int) override {}
  void OnTimeout(unsigned long, unsigned long, unsigned long) override {}
  unsigned long OnRequest(unsigned long a, unsigned long, unsigned long) override { return a + 1; }
  void OnSendSuccessfulEx(void*, int) override {}
  void OnSendAborted(void*, int) override {}

  HANDLE connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Quiet() { CloseHandle(connected); }
};

void Open(CAsyncClientSocket& socket, Quiet& callback, uint16_t port) {
  if (socket.Initialize() != 1) Die("Initialize", 0);
  socket.SetCallback(&callback);
  if (socket.Create() != 0) Die("Create", 0);
  socket.SetNoDelay(1);
  if (socket.Connect(kLoopback, port) != 0) Die("Connect", 0);
  WaitForSingleObject(callback.connected, INFINITE);
}

// Keeps `inFlight` buffers queued: each completed one is queued again until `total` is sent.
class Bulk : public Quiet {
 public:
  void OnSendSuccessfulEx(void* data, int length) override {
    if (queued.fetch_add(static_cast<uint64_t>(length)) >= total) return;
    socket->Send(data, static_cast<unsigned long>(length));
  }
  CAsyncClientSocket* socket = nullptr;
  uint64_t total = 0;
  std::atomic<uint64_t> queued{0};
};

// One round trip per Receive: the next ping goes when the echo is whole.
class PingPong : public Quiet {
 public:
  void OnReceiveSuccessful() override {
    if (--left == 0) {
      SetEvent(done);
      return;
    }
    socket->Receive(in.data(), static_cast<unsigned long>(in.size()));
    socket->Send(out.data(), static_cast<unsigned long>(out.size()));
  }
  CAsyncClientSocket* socket = nullptr;
  std::vector<char> out, in;
  int left = 0;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~PingPong() { CloseHandle(done); }
};

}  // namespace

void KestrumStart() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

void KestrumStop() { WSACleanup(); }

double KestrumBulkSend(SinkServer& sink, uint64_t total, size_t chunk, int inFlight) {
  sink.Arm();
  CAsyncClientSocket socket;
  Bulk bulk;
  bulk.socket = &socket;
  bulk.total = total;
  std::vector<std::vector<char>> buffers(static_cast<size_t>(inFlight), std::vector<char>(chunk, 'k'));
  Open(socket, bulk, sink.Port());
  // The first buffers go from this thread; each completion queues its buffer again.
  for (std::vector<char>& buffer : buffers) {
    if (bulk.queued.fetch_add(chunk) >= total) break;
    socket.Send(buffer.data(), static_cast<unsigned long>(chunk));
  }
  const double seconds = sink.WaitFor(total);
  socket.Destroy();
  socket.Deinitialize();
  return seconds;
}

double KestrumAsyncPingPong(EchoServer& echo, int rounds, size_t size) {
  CAsyncClientSocket socket;
  PingPong ping;
  ping.socket = &socket;
  ping.out.assign(size, 'a');
  ping.in.resize(size);
  ping.left = rounds;
  Open(socket, ping, echo.Port());
  const auto start = Clock::now();
  socket.Receive(ping.in.data(), static_cast<unsigned long>(size));
  socket.Send(ping.out.data(), static_cast<unsigned long>(size));
  WaitForSingleObject(ping.done, INFINITE);
  const double seconds = Seconds(start);
  socket.Destroy();
  socket.Deinitialize();
  return seconds;
}

double KestrumBlockingPingPong(EchoServer& echo, int rounds, size_t size) {
  CClientSocket socket;
  if (socket.Create() != 0) Die("Create", 0);
  socket.SetNoDelay(1);
  const int connected = socket.Connect(kLoopback, echo.Port(), 10000);
  if (connected != 0) Die("Connect", connected);
  std::vector<char> out(size, 'b'), in(size);
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    unsigned long sent = 0;
    const int result = socket.Send(out.data(), static_cast<unsigned long>(size), &sent, 10000);
    if (result != 0 || sent != size) Die("Send", result);
    size_t got = 0;
    while (got < size) {
      unsigned long received = 0;
      const int r2 = socket.Receive(in.data() + got, static_cast<unsigned long>(size - got), &received, 10000);
      if (r2 != 0 || received == 0) Die("Receive", r2);
      got += received;
    }
  }
  return Seconds(start);
}

double KestrumSyncRequestRoundTrips(int rounds) {
  CAsyncClientSocket socket;
  Quiet quiet;
  if (socket.Initialize() != 1) Die("Initialize", 0);
  socket.SetCallback(&quiet);
  unsigned long sink = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    unsigned long result = 0;
    socket.SyncRequest(static_cast<unsigned long>(r), 0, 0, &result);
    sink += result;
  }
  const double seconds = Seconds(start);
  socket.Deinitialize();
  if (sink == 0) std::puts("");
  return seconds;
}

double KestrumRing(uint64_t total, size_t chunk) {
  CStreamRingBuffer ring;
  ring.Create(64 * 1024, static_cast<int>(chunk));
  std::thread producer([&] {
    std::vector<char> data(chunk, 'r');
    uint64_t written = 0;
    while (written < total) {
      void* region = nullptr;
      int room = ring.GetNextFreeRegion(&region);
      if (room == 0) {
        std::this_thread::yield();
        continue;
      }
      const size_t n = std::min<size_t>(static_cast<size_t>(room), std::min<uint64_t>(chunk, total - written));
      std::memcpy(region, data.data(), n);
      ring.AppendData(static_cast<int>(n));
      written += n;
    }
  });
  std::vector<char> out(chunk);
  uint64_t read = 0;
  uint64_t check = 0;
  const auto start = Clock::now();
  while (read < total) {
    const void* bytes = ring.PeekData(static_cast<int>(chunk));
    if (bytes == nullptr) {
      std::this_thread::yield();
      continue;
    }
    std::memcpy(out.data(), bytes, chunk);
    ring.AdvanceReadPos(static_cast<int>(chunk));
    read += chunk;
    check += static_cast<unsigned char>(out[0]);
  }
  const double seconds = Seconds(start);
  producer.join();
  if (check == 0) std::puts("");
  return seconds;
}

}  // namespace clientbench
