// The roles that each library under comparison plays in the overlapped I/O benchmark. The
// Kestrum roles are built on tasks and the overlapped sockets; the Asio and libuv roles are their
// idiomatic equivalents. Plain types only: the Kestrum side cannot share a translation unit with
// the POSIX headers that the other sides and the driver use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum::bench {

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
