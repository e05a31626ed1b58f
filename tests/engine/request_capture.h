// Reads the repair requests that reach a host, from a packet socket made inside that host's
// namespace (Linux only; kept apart from the platform header, whose names clash with the
// system's).
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace kestrum::rxtest {

class RequestCapture {
 public:
  RequestCapture(uint16_t requestPort, float redundancy)
      : m_wPort(requestPort), m_fRedundancy(redundancy) {}
  ~RequestCapture();
  // Call on a thread inside the host's namespace.
  bool Open();
  void Start();
  void Stop();

  // (round, group) -> the packets the sender grants each request of that round for the group.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<int>> wants;
  int requests = 0;
  unsigned drops = 0;

 private:
  void Loop();

  uint16_t m_wPort;
  float m_fRedundancy;
  int m_nFd = -1;
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

}  // namespace kestrum::rxtest
