// The interface table, on hosts whose interfaces the test chooses (network namespaces).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/socket_utils.h"
#include "tests/net/net_test_support.h"
#include "tests/netns/netns.h"

namespace {

using kestrum::netns::Host;
using kestrum::netns::TestNetwork;
using kestrum::nettest::Addr;
using kestrum::nettest::SocketUtilsView;
using kestrum::nettest::WinsockTest;

class InterfaceTable : public WinsockTest {
 protected:
  void SetUp() override {
    KESTRUM_REQUIRE_NETNS();
    WinsockTest::SetUp();
  }

  unsigned long At(int hostPart) const { return Addr(m_network.SubnetAddress(hostPart).c_str()); }

  // A veth pair inside the host, both ends up unless told otherwise, `address` on the first.
  bool AddLink(Host& host, const std::string& name, const std::string& address, bool up = true,
               bool multicast = true) {
    const std::string peer = name + "p";
    return host.Ip({"link", "add", name, "type", "veth", "peer", "name", peer}) &&
           (address.empty() || host.Ip({"addr", "add", address, "brd", "+", "dev", name})) &&
           (multicast || host.Ip({"link", "set", name, "multicast", "off"})) &&
           (!up || (host.Ip({"link", "set", name, "up"}) && host.Ip({"link", "set", peer, "up"})));
  }

  std::vector<unsigned long> Table() const {
    std::vector<unsigned long> table;
    const int count = CSocketUtils::GetNumLocalIPAddrs();
    for (int i = 0; i < count; ++i) table.push_back(CSocketUtils::GetLocalIPAddr(i));
    return table;
  }

  TestNetwork m_network;
};

TEST_F(InterfaceTable, ListsUpMulticastInterfacesInSystemOrder) {
  Host& host = m_network.AddHost(1);
  host.AddAddress(5);
  AddLink(host, "down0", "10.200.0.1/24", /*up=*/false);
  AddLink(host, "nomc0", "10.201.0.1/24", /*up=*/true, /*multicast=*/false);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();

  ASSERT_TRUE(host.Run([&] {
    EXPECT_EQ(Table(), (std::vector<unsigned long>{At(1), At(5)}));
    ASSERT_EQ(SocketUtilsView::TableCount(), 2);
    EXPECT_EQ(SocketUtilsView::TableBroadcasts()[0], At(255));
    EXPECT_EQ(SocketUtilsView::TableBroadcasts()[1], At(255));

    EXPECT_EQ(1, CSocketUtils::IsLocalIPAddr(At(5)));
    EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("10.200.0.1")));
    EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("10.201.0.1")));
    EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("127.0.0.1")));
    EXPECT_EQ(At(255), CSocketUtils::GetBroadcastIPAddr(At(5)));
    EXPECT_EQ(0u, CSocketUtils::GetBroadcastIPAddr(Addr("10.200.0.1")));

    unsigned long addr = 0;
    EXPECT_EQ(CIpAddress::GetNumInterface(), 2);
    EXPECT_EQ(1, CIpAddress::GetInterface(addr, 1));
    EXPECT_EQ(addr, At(5));
    EXPECT_EQ(0, CIpAddress::GetInterface(addr, 2));
  }));
}

TEST_F(InterfaceTable, EmptyTableIsQueriedAgainByEveryCount) {
  Host& host = m_network.AddIsolatedHost();
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  ASSERT_TRUE(host.Run([] {
    EXPECT_EQ(0, CSocketUtils::GetNumLocalIPAddrs());
    EXPECT_EQ(INADDR_NONE, CSocketUtils::GetLocalIPAddr(0));
  }));

  ASSERT_TRUE(AddLink(host, "new0", "10.202.0.7/24")) << m_network.Error();
  ASSERT_TRUE(host.Run([] {
    // The lookups do not fill an empty table; the count does.
    EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("10.202.0.7")));
    EXPECT_EQ(1, CSocketUtils::GetNumLocalIPAddrs());
    EXPECT_EQ(1, CSocketUtils::IsLocalIPAddr(Addr("10.202.0.7")));
  }));
}

TEST_F(InterfaceTable, FilledTableStaysUntilRefreshedOrLastUninitialize) {
  Host& host = m_network.AddHost(1);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  ASSERT_TRUE(host.Run([] { EXPECT_EQ(1, CSocketUtils::GetNumLocalIPAddrs()); }));
  const DWORD* table = SocketUtilsView::TableAddresses();

  ASSERT_TRUE(host.AddAddress(6)) << m_network.Error();
  ASSERT_TRUE(host.Run([&] {
    // An inner start and stop leaves the table as it was.
    ASSERT_EQ(1, CSocketUtils::Initialize());
    CSocketUtils::Uninitialize();
    EXPECT_EQ(SocketUtilsView::TableAddresses(), table);
    EXPECT_EQ(1, CSocketUtils::GetNumLocalIPAddrs());

    EXPECT_EQ(1, CSocketUtils::RefreshLocalInterfaceInfo());
    EXPECT_EQ(Table(), (std::vector<unsigned long>{At(1), At(6)}));
  }));
}

TEST_F(InterfaceTable, HostWithMoreThanTenAddressesGetsThemAll) {
  Host& host = m_network.AddIsolatedHost();
  ASSERT_TRUE(AddLink(host, "many0", "")) << m_network.Error();
  std::vector<unsigned long> expected;
  for (int i = 1; i <= 12; ++i) {
    const std::string address = "10.203.0." + std::to_string(i);
    ASSERT_TRUE(host.Ip({"addr", "add", address + "/24", "brd", "+", "dev", "many0"}))
        << m_network.Error();
    expected.push_back(Addr(address.c_str()));
  }
  ASSERT_TRUE(host.Run([&] { EXPECT_EQ(Table(), expected); }));
}

}  // namespace
