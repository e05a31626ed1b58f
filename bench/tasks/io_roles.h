// The roles that each library under comparison plays in the overlapped I/O benchmark. The
// Kestrum roles are built on tasks and the overlapped sockets; the Asio and libuv roles are their
// idiomatic equivalents. Plain types only: the Kestrum side cannot share a translation unit with
// the POSIX headers that the other sides and the driver use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum::bench {

// Receives every side keeps outstanding on its UDP sink, so that none is measured with fewer
// buffers waiting for the kernel than another.
constexpr int kUdpReceives = 8;
// The nice value of every side's I/O threads: the task queue raises its workers to it (Windows'
// THREAD_PRIORITY_TIME_CRITICAL), so Asio's threads and libuv's loop get it too. Best effort:
// without the right to raise, every side keeps the normal priority alike.
constexpr int kIoThreadNice = -15;
// Gives the calling thread kIoThreadNice.
void RaiseIoThreadPriority();

// A server on 127.0.0.1 that runs until it is destroyed.
class Server {
 public:
  virtual ~Server() = default;
  virtual uint16_t Port() const = 0;
};

enum class ServerKind {
  kEcho,     // TCP: sends back every byte it receives
  kSink,     // TCP: receives and discards
  kUdpSink,  // UDP: counts datagrams
};

// A library under comparison: its servers, and the connect/accept/close loop it runs on its own.
class Library {
 public:
  virtual ~Library() = default;
  virtual std::string Name() const = 0;
  // Two worker threads where the library has them (libuv: one loop).
  virtual std::unique_ptr<Server> Start(ServerKind kind) = 0;
  // Datagrams the last kUdpSink server counted.
  virtual uint64_t DatagramsReceived(Server& server) = 0;
  // Opens `total` connections to a server of its own, `parallel` at a time, each accepted,
  // closed by the server and seen closed by the client; returns the seconds it took, or a
  // negative value on failure.
  virtual double ConnectionCycle(int total, int parallel) = 0;
};

std::unique_ptr<Library> MakeKestrum();
std::unique_ptr<Library> MakeAsio();
std::unique_ptr<Library> MakeLibuv();

}  // namespace kestrum::bench
