// The two halves of the client benchmark. The anchors (plain POSIX loops, libuv, Asio, Boost)
// and the servers live in anchors.cpp, which sees the system's socket headers; Kestrum's side
// lives in kestrum_side.cpp, which sees the library's Windows names. The two sets of names
// cannot meet in one unit, so they meet here, in plain types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clientbench {

// ---- Servers on 127.0.0.1 (plain POSIX threads) ----

// Reads and drops every byte of each connection; Wait returns once `bytes` have arrived on the
// connection accepted last, and the seconds since the first byte of it.
class SinkServer {
 public:
  SinkServer();
  ~SinkServer();
  uint16_t Port() const { return m_port; }
  // Call before connecting: WaitFor then counts only connections accepted after this.
  void Arm();
  // Seconds from the first byte to the `bytes`-th byte of the connection accepted after Arm.
  double WaitFor(uint64_t bytes);

 private:
  struct State;
  State* m_state;
  uint16_t m_port;
};

// Sends every byte straight back (one thread per connection, blocking calls).
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return m_port; }

 private:
  struct State;
  State* m_state;
  uint16_t m_port;
};

// ---- Anchors: each returns the seconds taken ----

// Bulk: `total` bytes in `chunk`-byte writes, until the sink has them all.
double PlainSendLoop(SinkServer& sink, uint64_t total, size_t chunk);
double LibuvBulkSend(SinkServer& sink, uint64_t total, size_t chunk, int inFlight);
// `rounds` round trips of `size` bytes against the echo server.
double LibuvPingPong(EchoServer& echo, int rounds, size_t size);
double PollPingPong(EchoServer& echo, int rounds, size_t size);
// `rounds` round trips of a post to another thread and back through a promise.
double AsioPostRoundTrips(int rounds);
// `total` bytes through a 64 KiB ring in `chunk`-byte pieces, one producer, one consumer.
double BoostRing(uint64_t total, size_t chunk);
// The same through boost::lockfree::spsc_queue, no lock and no waiting but a yield.
double BoostSpscRing(uint64_t total, size_t chunk);

// ---- Kestrum ----

double KestrumBulkSend(SinkServer& sink, uint64_t total, size_t chunk, int inFlight);
double KestrumAsyncPingPong(EchoServer& echo, int rounds, size_t size);
double KestrumBlockingPingPong(EchoServer& echo, int rounds, size_t size);
double KestrumSyncRequestRoundTrips(int rounds);
double KestrumRing(uint64_t total, size_t chunk);
void KestrumStart();
void KestrumStop();

}  // namespace clientbench
