// The engine's tests across hosts: hosts on one private switch in network namespaces
// (tests/netns), with the receiver tests' helpers. Linux only at run time; elsewhere every such
// test skips (KESTRUM_REQUIRE_NETNS).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/wire_format.h"
#include "net/udp_socket.h"
#include "tests/engine/receiver_test_support.h"
#include "tests/netns/netns.h"

namespace kestrum::rxtest {

using netns::Host;
using netns::TestNetwork;

// Hosts .1 to .count on one private switch, deleted with it. Check Ok() (Error() says which
// step failed and why) before using them; a test adds hosts of its own through Network().
// Used from the test's thread.
class SwitchedHosts {
 public:
  explicit SwitchedHosts(int count) {
    for (int n = 1; n <= count; ++n) m_hosts.push_back(&m_network.AddHost(n));
  }
  bool Ok() const { return m_network.Ok(); }
  const std::string& Error() const { return m_network.Error(); }
  // hosts[0] is host .1.
  Host& operator[](size_t i) const { return *m_hosts.at(i); }
  // One more host, .hostPart, on the same switch.
  Host& AddHost(int hostPart) { return m_network.AddHost(hostPart); }

 private:
  TestNetwork m_network;
  std::vector<Host*> m_hosts;
};

// A stranger's new stream, sent from `host` inside its namespace: two plausible data packets
// every 500 ms for `rounds` rounds to group:port; `decorate` may change each packet (by its
// index in the group) before it goes. False when the socket or a send failed.
inline bool SendStrangerStream(const Host& host, const char* group, unsigned short port, int rounds,
                               const std::function<void(uint8_t, Bytes&)>& decorate = {}) {
  bool sent = true;
  host.Run([&] {
    CUDPSocket socket;
    sent = socket.Create(CIpAddress(host.Address().c_str(), 0));
    const CIpAddress to(group, port);
    uint16_t sequence = 0;
    for (int round = 0; round < rounds && sent; ++round) {
      for (uint8_t index = 0; index < 2 && sent; ++index) {
        Bytes packet = MakePacket(0x0BAD0BADu, sequence++, 0, 0, index,
                                  MakeBlock({{Pattern(100, 5000 + index), 1, 1}}));
        if (decorate) decorate(index, packet);
        unsigned long written = 0;
        sent = socket.Send(packet.data(), static_cast<unsigned long>(packet.size()), written, to) != 0;
      }
      Sleep(500);
    }
    socket.Destroy();
  });
  return sent;
}

}  // namespace kestrum::rxtest
