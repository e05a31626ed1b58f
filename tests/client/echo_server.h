// A TCP server on 127.0.0.1 written with the system's own sockets (POSIX here, Winsock in the
// Windows build), so that the clients are checked against a peer that does not go through the
// library's platform layer. Its thread accepts connections; what it does with them depends on
// the mode. Deliberately free of the library's headers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::clienttest {

class EchoServer {
 public:
  enum Mode {
    kEcho,    // sends back every byte it receives
    kSink,    // keeps every byte it receives (Received)
    kManual,  // only accepts; the test drives the connections (SendToClient, CloseClient)
  };
  explicit EchoServer(Mode mode, int receiveBuffer = 0);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool Ok() const { return m_listener >= 0; }
  uint16_t Port() const { return m_port; }  // host byte order

  // Waits (up to the bound) until `count` connections have been accepted.
  bool WaitAccepted(int count, int boundMs = 20000);
  // kManual: writes to / closes (gracefully) the n-th accepted connection.
  bool SendToClient(int n, const void* data, size_t length);
  void CloseClient(int n);
  // kSink: waits until `bytes` bytes have arrived, then returns a copy of them.
  std::string WaitReceived(size_t bytes, int boundMs = 60000);

 private:
  void Run();

  const Mode m_mode;
  intptr_t m_listener = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<intptr_t> m_connections;  // accepted, in order; -1 once closed
  std::string m_received;
  std::thread m_thread;
};

}  // namespace kestrum::clienttest
