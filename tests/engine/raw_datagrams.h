// A forger's tools for tests across hosts, on the system's own sockets (Linux only): UDP
// datagrams with a source address and port of its choosing, through a raw socket, and a member
// of a group that records what arrives on two ports. Kept apart from the platform layer's
// names, which the system's socket headers would clash with.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::rxtest {

// Addresses are dotted quads; ports in host order. Open in the forger's host (Host::Run); the
// socket keeps its namespace wherever it is used from.
class RawSender {
 public:
  ~RawSender();
  bool Open(const std::string& interfaceAddress);
  bool Send(const std::string& fromAddress, uint16_t fromPort, const std::string& toAddress,
            uint16_t toPort, const std::vector<uint8_t>& payload);

 private:
  int m_nSocket = -1;
};

class GroupCapture {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t port;            // where it went
    std::string fromAddress;  // where it came from
    uint16_t fromPort;
  };
  ~GroupCapture();
  // Joins group on the interface at ports port and port + 1, and records on a thread of its own.
  bool Open(const std::string& group, uint16_t port, const std::string& interfaceAddress);
  void Stop();
  std::vector<Datagram> datagrams;  // read after Stop

 private:
  void Run();
  int m_nSockets[2] = {-1, -1};
  uint16_t m_wPort = 0;
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
};

}  // namespace kestrum::rxtest
