#include "tests/engine/request_capture.h"

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/wire_format.h"

namespace kestrum::rxtest {

RequestCapture::~RequestCapture() {
  Stop();
  if (m_nFd >= 0) close(m_nFd);
}

bool RequestCapture::Open() {
  m_nFd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (m_nFd < 0) return false;
  // Only UDP datagrams for the request port pass; on a cooked socket the filter sees the IP
  // header first.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 5),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // fragment offset
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 3, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // destination port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m_wPort, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 65535),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  const int size = 8 << 20;
  setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return setsockopt(m_nFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void RequestCapture::Start() {
  m_Thread = std::thread([this] { Loop(); });
}

void RequestCapture::Stop() {
  m_bStop = true;
  if (m_Thread.joinable()) m_Thread.join();
}

void RequestCapture::Loop() {
  uint8_t buffer[2048];
  while (!m_bStop) {
    pollfd p = {m_nFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_ll from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        recvfrom(m_nFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
    const size_t ipHeader = static_cast<size_t>(buffer[0] & 0x0F) * 4;
    if (static_cast<size_t>(got) < ipHeader + 8) continue;
    const uint8_t* payload = buffer + ipHeader + 8;
    const size_t length = static_cast<size_t>(got) - ipHeader - 8;
    _REQUEST_HEADER header;
    if (!ReadRepairRequest(payload, length, header)) continue;
    ++requests;
    for (int i = 0; i < header.entryCount; ++i) {
      const _REQUEST_ENTRY e = ReadRequestEntry(payload, i);
      // As the sender grants it: trunc(needed x redundancy + 0.9f) in double, modulo 256.
      const double want = e.needed * static_cast<double>(m_fRedundancy) + static_cast<double>(0.9f);
      wants[{header.roundId, e.groupId}].push_back(static_cast<int>(static_cast<unsigned>(want) & 0xFF));
    }
  }
  tpacket_stats stats = {};
  socklen_t statsLength = sizeof stats;
  if (getsockopt(m_nFd, SOL_PACKET, PACKET_STATISTICS, &stats, &statsLength) == 0)
    drops = stats.tp_drops;
}

}  // namespace kestrum::rxtest

#else

namespace kestrum::rxtest {
RequestCapture::~RequestCapture() {}
bool RequestCapture::Open() { return false; }
void RequestCapture::Start() {}
void RequestCapture::Stop() {}
void RequestCapture::Loop() {}
}  // namespace kestrum::rxtest

#endif
