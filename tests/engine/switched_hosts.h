// The engine's tests across hosts: hosts on one private switch in network namespaces
// (tests/netns), with the receiver tests' helpers. Linux only at run time; elsewhere every such
// test skips (KESTRUM_REQUIRE_NETNS).
#pragma once

#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/wire_format.h"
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

}  // namespace kestrum::rxtest
