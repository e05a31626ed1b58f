// CUDPSocket across hosts: groups, broadcast and source addresses between network namespaces
// that the tests make, joined by a private switch. Every socket call of a host's sockets runs
// on a thread inside that host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/network_event.h"
#include "net/udp_socket.h"
#include "platform/datagram_batch.h"
#include "tests/net/net_test_support.h"
#include "tests/netns/netns.h"

namespace {

using kestrum::netns::Host;
using kestrum::netns::TestNetwork;
using kestrum::nettest::Datagram;
using kestrum::nettest::ReceiveDatagrams;
using kestrum::nettest::SendText;
using kestrum::nettest::Text;
using kestrum::nettest::Texts;
using kestrum::nettest::UdpSocketView;
using kestrum::nettest::WinsockTest;

constexpr unsigned short kPort = 7000;
const CIpAddress kGroup("239.1.2.3", kPort);
const CIpAddress kOtherGroup("239.1.2.4", kPort);

// A socket and the event selected on it for FD_READ.
struct Endpoint {
  UdpSocketView socket;
  CNetworkEvent event;

  bool Open(const CIpAddress& local) {
    return socket.Create(local) && event.Create() && event.Select(socket, FD_READ);
  }
  std::vector<Datagram> Receive(size_t count) { return ReceiveDatagrams(socket, event, count); }
};

using EndpointPtr = std::unique_ptr<Endpoint>;

class MultiHost : public WinsockTest {
 protected:
  void SetUp() override {
    KESTRUM_REQUIRE_NETNS();
    WinsockTest::SetUp();
  }

  CIpAddress At(int hostPart, unsigned short port = kPort) const {
    return CIpAddress(m_network.SubnetAddress(hostPart).c_str(), port);
  }

  // Opens an endpoint bound to `local` on a thread inside `host`.
  EndpointPtr OpenIn(const Host& host, const CIpAddress& local, const CIpAddress* group = nullptr) {
    EndpointPtr endpoint(new Endpoint);
    bool ok = false;
    const bool ran = host.Run([&] {
      ok = endpoint->Open(local) &&
           (group == nullptr || endpoint->socket.JoinMulticastGroup(*group) == 1);
      if (!ok) ADD_FAILURE() << "opening " << Text(local) << " failed: " << WSAGetLastError();
    });
    return ran && ok ? std::move(endpoint) : nullptr;
  }

  void SendIn(const Host& host, Endpoint& from, const std::vector<std::string>& texts,
              const CIpAddress& to) {
    ASSERT_TRUE(host.Run([&] {
      for (const std::string& text : texts) {
        EXPECT_TRUE(SendText(from.socket, text, to))
            << text << " to " << Text(to) << ": " << WSAGetLastError();
      }
    }));
  }

  std::vector<Datagram> ReceiveIn(const Host& host, Endpoint& at, size_t count) {
    std::vector<Datagram> got;
    EXPECT_TRUE(host.Run([&] { got = at.Receive(count); }));
    return got;
  }

  // Sockets are closed inside their hosts too.
  void CloseIn(const Host& host, EndpointPtr& endpoint) {
    host.Run([&] { endpoint.reset(); });
  }

  // A sender on host a and a member of kGroup on host b.
  bool OpenSenderAndMember(Host& a, Host& b, EndpointPtr& sender, EndpointPtr& receiver) {
    if (!m_network.Ok()) {
      ADD_FAILURE() << m_network.Error();
      return false;
    }
    receiver = OpenIn(b, At(2), &kGroup);
    sender = OpenIn(a, At(1));
    return receiver && sender;
  }

  TestNetwork m_network;
};

std::vector<std::string> Numbered(const std::string& stem, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(stem + " #" + std::to_string(i));
  return texts;
}

TEST_F(MultiHost, GroupMemberReceivesAnotherHostsDatagramsButNotAGroupItDidNotJoin) {
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  EndpointPtr sender, receiver;
  ASSERT_TRUE(OpenSenderAndMember(a, b, sender, receiver));

  // The other group goes first: once the joined group's datagrams are in, it had its chance.
  SendIn(a, *sender, {"other group"}, kOtherGroup);
  SendIn(a, *sender, Numbered("group", 3), kGroup);
  const std::vector<Datagram> got = ReceiveIn(b, *receiver, 3);
  EXPECT_EQ(Texts(got), Numbered("group", 3));
  for (const Datagram& datagram : got) EXPECT_EQ(Text(datagram.from), Text(At(1)));

  CloseIn(a, sender);
  CloseIn(b, receiver);
}

// Two sockets of one host joined to one group, on one address or on two addresses of the host.
class MultiHostTwoMembers : public MultiHost, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiHostTwoMembers, EachReceivesEveryDatagram) {
  const bool twoAddresses = GetParam();
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  if (twoAddresses) b.AddAddress(3);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  EndpointPtr first = OpenIn(b, At(2), &kGroup);
  EndpointPtr second = OpenIn(b, At(twoAddresses ? 3 : 2), &kGroup);
  EndpointPtr sender = OpenIn(a, At(1));
  ASSERT_TRUE(first && second && sender);

  SendIn(a, *sender, Numbered("to both", 5), kGroup);
  EXPECT_EQ(Texts(ReceiveIn(b, *first, 5)), Numbered("to both", 5));
  EXPECT_EQ(Texts(ReceiveIn(b, *second, 5)), Numbered("to both", 5));

  CloseIn(a, sender);
  CloseIn(b, first);
  CloseIn(b, second);
}

INSTANTIATE_TEST_SUITE_P(Addresses, MultiHostTwoMembers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TwoAddresses" : "OneAddress";
                         });

TEST_F(MultiHost, TwoAddressesOnOnePortEachGetOnlyTheirOwnUnicast) {
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  b.AddAddress(3);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  EndpointPtr second = OpenIn(b, At(2));
  EndpointPtr third = OpenIn(b, At(3));
  EndpointPtr sender = OpenIn(a, At(1));
  ASSERT_TRUE(second && third && sender);

  SendIn(a, *sender, {"for .2"}, At(2));
  SendIn(a, *sender, {"for .3"}, At(3));
  // The later datagram first: once it is in, the earlier one has been delivered too.
  EXPECT_EQ(Texts(ReceiveIn(b, *third, 1)), std::vector<std::string>{"for .3"});
  EXPECT_EQ(Texts(ReceiveIn(b, *second, 1)), std::vector<std::string>{"for .2"});

  CloseIn(a, sender);
  CloseIn(b, second);
  CloseIn(b, third);
}

// Broadcast to the subnet's address (hostPart 255) or to 255.255.255.255 (hostPart 0).
class MultiHostBroadcast : public MultiHost, public ::testing::WithParamInterface<int> {};

TEST_P(MultiHostBroadcast, ReachesEverySocketOfTheSubnetOnThePort) {
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  b.AddAddress(3);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  EndpointPtr second = OpenIn(b, At(2));
  EndpointPtr third = OpenIn(b, At(3));
  EndpointPtr sender = OpenIn(a, At(1));
  ASSERT_TRUE(second && third && sender);
  const CIpAddress to = GetParam() == 0 ? CIpAddress(INADDR_BROADCAST, kPort) : At(GetParam());

  ASSERT_TRUE(a.Run([&] {
    unsigned long sent = 0;
    EXPECT_EQ(0, sender->socket.Send("refused", 7, sent, to)) << "broadcast is off by default";
    EXPECT_EQ(WSAGetLastError(), WSAEACCES);
    EXPECT_EQ(1, sender->socket.EnableBroadcast());
    EXPECT_TRUE(SendText(sender->socket, "broadcast", to));
  }));
  for (Endpoint* endpoint : {second.get(), third.get()}) {
    const std::vector<Datagram> got = ReceiveIn(b, *endpoint, 1);
    EXPECT_EQ(Texts(got), std::vector<std::string>{"broadcast"});
    if (!got.empty()) {
      EXPECT_EQ(Text(got[0].from), Text(At(1)));
    }
  }

  CloseIn(a, sender);
  CloseIn(b, second);
  CloseIn(b, third);
}

INSTANTIATE_TEST_SUITE_P(Addresses, MultiHostBroadcast, ::testing::Values(255, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "Limited" : "Subnet";
                         });

// A datagram sent from a socket bound to the host's second address, to a unicast address or to
// a group, names that address and the socket's port as its source.
class MultiHostSource : public MultiHost, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiHostSource, IsTheBoundAddress) {
  const bool toGroup = GetParam();
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  b.AddAddress(3);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  EndpointPtr receiver = OpenIn(a, At(1), toGroup ? &kGroup : nullptr);
  EndpointPtr sender = OpenIn(b, At(3, 7100));
  ASSERT_TRUE(receiver && sender);

  SendIn(b, *sender, {"from .3"}, toGroup ? kGroup : At(1));
  const std::vector<Datagram> got = ReceiveIn(a, *receiver, 1);
  ASSERT_EQ(Texts(got), std::vector<std::string>{"from .3"});
  EXPECT_EQ(Text(got[0].from), Text(At(3, 7100)));

  CloseIn(a, receiver);
  CloseIn(b, sender);
}

INSTANTIATE_TEST_SUITE_P(Destinations, MultiHostSource, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Group" : "Unicast";
                         });

// Runs of equal datagrams may cross the sending stack as one segmented send; the other host
// still gets each datagram whole, also where one is longer than the link's MTU (1500), which
// a segmented send refuses and single sends fragment.
TEST_F(MultiHost, BatchesArriveAsTheirDatagramsAlsoBeyondTheLinksMtu) {
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  EndpointPtr sender, receiver;
  ASSERT_TRUE(OpenSenderAndMember(a, b, sender, receiver));

  std::vector<std::string> expected;
  const auto sendBatch = [&](char fill, int count, size_t length) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(std::string(length, static_cast<char>(fill + i)));
    expected.insert(expected.end(), texts.begin(), texts.end());
    ASSERT_TRUE(a.Run([&] {
      std::vector<_DATAGRAM> batch;
      for (std::string& text : texts) {
        batch.push_back({&text[0], static_cast<unsigned long>(text.size()), 0, 0, kGroup});
      }
      for (size_t done = 0; done < batch.size();) {
        const int n = SendDatagramBatch(sender->socket.GetHandle(), &batch[done], static_cast<int>(batch.size() - done));
        ASSERT_GT(n, 0) << WSAGetLastError();
        done += static_cast<size_t>(n);
      }
    }));
  };
  sendBatch('a', 5, 1000);
  sendBatch('k', 3, 1800);
  sendBatch('p', 4, 1000);
  EXPECT_EQ(Texts(ReceiveIn(b, *receiver, expected.size())), expected);

  CloseIn(a, sender);
  CloseIn(b, receiver);
}

TEST_F(MultiHost, LeavingTheGroupStopsItsDatagrams) {
  Host& a = m_network.AddHost(1);
  Host& b = m_network.AddHost(2);
  EndpointPtr sender, receiver;
  ASSERT_TRUE(OpenSenderAndMember(a, b, sender, receiver));

  SendIn(a, *sender, {"member"}, kGroup);
  EXPECT_EQ(Texts(ReceiveIn(b, *receiver, 1)), std::vector<std::string>{"member"});
  ASSERT_TRUE(b.Run([&] { EXPECT_EQ(1, receiver->socket.LeaveMulticastGroup()); }));

  SendIn(a, *sender, {"after leaving"}, kGroup);
  SendIn(a, *sender, {"unicast"}, At(2));
  EXPECT_EQ(Texts(ReceiveIn(b, *receiver, 1)), std::vector<std::string>{"unicast"});

  CloseIn(a, sender);
  CloseIn(b, receiver);
}

TEST_F(MultiHost, JoinStoresGroupAndInterfaceBeforeSettingOptions) {
  Host& b = m_network.AddHost(2);
  ASSERT_TRUE(m_network.Ok()) << m_network.Error();
  struct JoinCase {
    const char* group;
    CIpAddress iface;
    int result;
    const char* storedGroup;
    CIpAddress storedIface;
  };
  const JoinCase cases[] = {
      {"239.1.1.1", At(2, 0), 1, "239.1.1.1", At(2, 0)},
      // Not an address of this host: the interface option fails, both are stored.
      {"239.1.1.1", At(99, 0), 0, "239.1.1.1", At(99, 0)},
      {"192.168.1.1", At(2, 0), 0, "0.0.0.0", CIpAddress()},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " on " + Text(c.iface));
    ASSERT_TRUE(b.Run([&] {
      UdpSocketView socket;
      ASSERT_EQ(1, socket.Create(At(2)));
      EXPECT_EQ(socket.JoinMulticastGroup(CIpAddress(c.group, 0), c.iface), c.result);
      EXPECT_EQ(Text(socket.Group()), Text(CIpAddress(c.storedGroup, 0)));
      EXPECT_EQ(Text(socket.Interface()), Text(c.storedIface));
      EXPECT_EQ(socket.LeaveMulticastGroup(), c.result) << "leave succeeds only after a join";
    }));
  }

  // Without an interface the join uses the bound address.
  ASSERT_TRUE(b.Run([&] {
    UdpSocketView socket;
    ASSERT_EQ(1, socket.Create(At(2)));
    EXPECT_EQ(1, socket.JoinMulticastGroup(kGroup));
    EXPECT_EQ(Text(socket.Interface()), Text(At(2)));
  }));
}

}  // namespace
