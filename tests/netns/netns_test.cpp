// The namespace test hosts themselves: made where asked, entered by Run, joined by the switch,
// steered by drop rules, and gone afterwards.
#include "tests/netns/netns.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(TestNetwork, NeedsLinux) { KESTRUM_REQUIRE_NETNS(); }

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using kestrum::netns::Host;
using kestrum::netns::TestNetwork;

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A plain Linux datagram socket, closed on scope exit.
class RawUdp {
 public:
  RawUdp() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~RawUdp() {
    if (m_fd >= 0) close(m_fd);
  }
  int fd() const { return m_fd; }

  bool Bind(const std::string& address, uint16_t port) {
    sockaddr_in local = Address(address, port);
    return bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  bool SendTo(const std::string& text, const std::string& address, uint16_t port) {
    sockaddr_in to = Address(address, port);
    return sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }
  // Waits up to `seconds` for one datagram; "" when none came.
  std::string Receive(int seconds) {
    timeval timeout = {seconds, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  // True when a datagram is queued now.
  bool Pending() {
    char buffer[256];
    return recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0;
  }

 private:
  static sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in result = {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
  }

  int m_fd;
};

TEST(TestNetwork, HostsAreDeletedWithTheNetwork) {
  KESTRUM_REQUIRE_NETNS();
  std::vector<std::string> names;
  {
    TestNetwork network;
    names.push_back(network.AddHost(1).Namespace());
    names.push_back(network.AddIsolatedHost().Namespace());
    ASSERT_TRUE(network.Ok()) << network.Error();
    for (const std::string& name : names) EXPECT_TRUE(Exists("/run/netns/" + name)) << name;
  }
  for (const std::string& name : names) EXPECT_FALSE(Exists("/run/netns/" + name)) << name;
}

TEST(TestNetwork, EachNetworkHasItsOwnNamesAndSubnet) {
  KESTRUM_REQUIRE_NETNS();
  TestNetwork first;
  TestNetwork second;
  Host& a = first.AddIsolatedHost();
  Host& b = second.AddIsolatedHost();
  ASSERT_TRUE(first.Ok()) << first.Error();
  ASSERT_TRUE(second.Ok()) << second.Error();
  EXPECT_NE(a.Namespace(), b.Namespace());
  EXPECT_NE(first.SubnetAddress(1), second.SubnetAddress(1));
}

TEST(TestNetwork, RunEntersTheHostOnlyOnItsOwnThread) {
  KESTRUM_REQUIRE_NETNS();
  TestNetwork network;
  Host& host = network.AddIsolatedHost();
  ASSERT_TRUE(network.Ok()) << network.Error();
  const ino_t before = InodeOf("/proc/thread-self/ns/net");
  ino_t inside = 0;
  ASSERT_TRUE(host.Run([&] { inside = InodeOf("/proc/thread-self/ns/net"); })) << network.Error();
  EXPECT_EQ(inside, InodeOf("/run/netns/" + host.Namespace()));
  EXPECT_NE(inside, before);
  EXPECT_EQ(InodeOf("/proc/thread-self/ns/net"), before);
}

TEST(TestNetwork, HostsReachEachOtherAndDropRulesStopDatagrams) {
  KESTRUM_REQUIRE_DROP_RULES();
  TestNetwork network;
  Host& sender = network.AddHost(1);
  Host& receiver = network.AddHost(2);
  ASSERT_TRUE(network.Ok()) << network.Error();
  constexpr uint16_t kDropped = 9000;
  constexpr uint16_t kPassed = 9001;

  // Sockets are made inside their hosts and kept across Run calls.
  std::unique_ptr<RawUdp> out, dropped, passed;
  ASSERT_TRUE(sender.Run([&] {
    out.reset(new RawUdp);
    EXPECT_TRUE(out->Bind(sender.Address(), 0));
  }));
  ASSERT_TRUE(receiver.Run([&] {
    dropped.reset(new RawUdp);
    passed.reset(new RawUdp);
    EXPECT_TRUE(dropped->Bind(receiver.Address(), kDropped));
    EXPECT_TRUE(passed->Bind(receiver.Address(), kPassed));
  }));

  const int handle = receiver.AddDropRule("input", "udp dport " + std::to_string(kDropped));
  ASSERT_GE(handle, 0) << network.Error();
  // The dropped datagram goes first: once the later one is in, the earlier one had its chance.
  ASSERT_TRUE(sender.Run([&] {
    EXPECT_TRUE(out->SendTo("lost", receiver.Address(), kDropped));
    EXPECT_TRUE(out->SendTo("kept", receiver.Address(), kPassed));
  }));
  ASSERT_TRUE(receiver.Run([&] {
    EXPECT_EQ(passed->Receive(30), "kept");
    EXPECT_FALSE(dropped->Pending());
  }));

  ASSERT_TRUE(receiver.RemoveDropRule("input", handle)) << network.Error();
  ASSERT_TRUE(sender.Run([&] { EXPECT_TRUE(out->SendTo("again", receiver.Address(), kDropped)); }));
  ASSERT_TRUE(receiver.Run([&] { EXPECT_EQ(dropped->Receive(30), "again"); }));
  EXPECT_TRUE(receiver.ClearDropRules()) << network.Error();

  ASSERT_TRUE(sender.Run([&] { out.reset(); }));
  ASSERT_TRUE(receiver.Run([&] {
    dropped.reset();
    passed.reset();
  }));
}

}  // namespace

#endif
