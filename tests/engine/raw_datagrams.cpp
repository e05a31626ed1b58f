#include "tests/engine/raw_datagrams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrum::rxtest {

namespace {
sockaddr_in Address(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

RawSender::~RawSender() {
  if (m_nSocket >= 0) close(m_nSocket);
}

bool RawSender::Open(const std::string& interfaceAddress) {
  m_nSocket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (m_nSocket < 0) return false;
  in_addr iface{};
  inet_pton(AF_INET, interfaceAddress.c_str(), &iface);
  return setsockopt(m_nSocket, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0;
}

bool RawSender::Send(const std::string& fromAddress, uint16_t fromPort, const std::string& toAddress,
                     uint16_t toPort, const std::vector<uint8_t>& payload) {
  const sockaddr_in from = Address(fromAddress, fromPort), to = Address(toAddress, toPort);
  std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 1;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = from.sin_addr.s_addr;
  ip->daddr = to.sin_addr.s_addr;
  ip->tot_len = htons(static_cast<uint16_t>(packet.size()));  // the kernel fills the checksum
  udphdr* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = from.sin_port;
  udp->dest = to.sin_port;
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none, which IPv4 allows
  memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  return sendto(m_nSocket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(packet.size());
}

GroupCapture::~GroupCapture() {
  Stop();
  for (int s : m_nSockets)
    if (s >= 0) close(s);
}

bool GroupCapture::Open(const std::string& group, uint16_t port, const std::string& interfaceAddress) {
  m_wPort = port;
  for (int i = 0; i < 2; ++i) {
    m_nSockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_nSockets[i] < 0) return false;
    const int on = 1;
    setsockopt(m_nSockets[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in bound = Address(group, static_cast<uint16_t>(port + i));
    ip_mreq join{};
    inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr);
    inet_pton(AF_INET, interfaceAddress.c_str(), &join.imr_interface);
    const timeval wait{0, 50000};
    if (bind(m_nSockets[i], reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        setsockopt(m_nSockets[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
        setsockopt(m_nSockets[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
      return false;
  }
  m_Thread = std::thread([this] { Run(); });
  return true;
}

void GroupCapture::Stop() {
  m_bStop = true;
  if (m_Thread.joinable()) m_Thread.join();
}

void GroupCapture::Run() {
  std::vector<uint8_t> buffer(65536);
  while (!m_bStop) {
    for (int i = 0; i < 2; ++i) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = recvfrom(m_nSockets[i], buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      datagrams.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
                           static_cast<uint16_t>(m_wPort + i), text, ntohs(from.sin_port)});
    }
  }
}

}  // namespace kestrum::rxtest
