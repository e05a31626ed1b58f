// Test hosts in network namespaces: a private switch (a bridge in its own namespace) and hosts
// joined to it by veth pairs, each with addresses of one private 10.x.y.0/24 subnet. Every
// object has names and a subnet of its own, so tests can run side by side, and everything it
// made is deleted when it goes, also when the test fails. Nothing here reaches a real interface.
//
// Sockets keep the namespace they were made in, and the platform layer makes its extra
// descriptors in the calling thread's namespace: make every socket call of a host's sockets
// inside Host::Run.
//
// Only Linux has network namespaces; elsewhere (a Windows build under Wine) every test that
// needs them skips.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::netns {

// Why namespaces cannot be made here (not root, no iproute2, not Linux), or empty when they can.
// Checked once per process.
std::string UnavailableReason();
// Why drop rules cannot be made here (namespaces unavailable, or no nftables), or empty when
// they can. Checked once per process.
std::string DropRulesUnavailableReason();

class TestNetwork;

// One namespace with a loopback interface and, when attached to a network, one veth interface
// named "eth0". Owned by its TestNetwork; used from the test's thread.
class Host {
 public:
  const std::string& Namespace() const { return m_namespace; }
  // Dotted quad of the host's first address ("" for a host without one).
  const std::string& Address() const { return m_address; }

  // Runs fn on a new thread inside this host's namespace and waits for it. False (and fn not
  // run) when the thread cannot enter the namespace.
  bool Run(const std::function<void()>& fn) const;

  // Runs `ip <args>` inside the namespace; false with the message in the network's Error().
  bool Ip(const std::vector<std::string>& args);
  // Adds one more address of the network's subnet to eth0 (hostPart 1..254).
  bool AddAddress(int hostPart);

  // Drops matching packets with nftables on the host's "input" or "output" hook; `match` is an
  // nft rule expression, e.g. "udp dport 8000 numgen random mod 100 < 5". Returns the rule's
  // handle for RemoveDropRule, or -1.
  int AddDropRule(const std::string& hook, const std::string& match);
  bool RemoveDropRule(const std::string& hook, int handle);
  // Removes every drop rule of the host.
  bool ClearDropRules();

 private:
  friend class TestNetwork;
  Host(TestNetwork& network, std::string name);
  bool EnsureDropChain(const std::string& hook);

  TestNetwork& m_network;
  std::string m_namespace;
  std::string m_address;
  std::vector<std::string> m_dropChains;
};

// The namespaces of one test. Construct it, check Ok(), add hosts; the destructor deletes them.
class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // False once any step failed; Error() says which and why.
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }

  // A host on the switch with the subnet's address .hostPart on its eth0.
  Host& AddHost(int hostPart);
  // A host with only its loopback interface, on no network.
  Host& AddIsolatedHost();

  // "10.x.y.hostPart" of this network's subnet; 255 gives its broadcast address.
  std::string SubnetAddress(int hostPart) const;

 private:
  friend class Host;
  bool IpIn(const std::string& ns, const std::vector<std::string>& args);
  bool Command(const std::vector<std::string>& argv, std::string* output = nullptr);
  bool AddNamespace(const std::string& name);
  bool EnsureSwitch();
  bool WaitUntilUp(const std::string& ns, const std::string& device);

  std::string m_prefix;
  std::string m_subnet;  // "10.x.y."
  std::string m_switch;  // namespace of the bridge, made with the first attached host
  std::vector<std::string> m_namespaces;
  std::vector<std::unique_ptr<Host>> m_hosts;
  std::string m_error;
};

}  // namespace kestrum::netns

// Skips the current test, with the reason, where namespaces cannot be made.
#define KESTRUM_REQUIRE_NETNS()                                                   \
  do {                                                                            \
    const std::string kestrumNetnsReason = ::kestrum::netns::UnavailableReason(); \
    if (!kestrumNetnsReason.empty()) GTEST_SKIP() << kestrumNetnsReason;          \
  } while (0)

// Skips the current test, with the reason, where namespaces or their drop rules cannot be made.
#define KESTRUM_REQUIRE_DROP_RULES()                                                   \
  do {                                                                                 \
    const std::string kestrumDropReason = ::kestrum::netns::DropRulesUnavailableReason(); \
    if (!kestrumDropReason.empty()) GTEST_SKIP() << kestrumDropReason;                 \
  } while (0)
