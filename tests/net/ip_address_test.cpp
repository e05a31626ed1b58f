#include "net/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/net/net_test_support.h"

namespace {

using kestrum::nettest::Addr;
using kestrum::nettest::WinsockTest;

// The four bytes of the stored address as they lie in memory (network order).
std::string Bytes(const sockaddr_in& address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool ZeroPadding(const sockaddr_in& address) {
  static const char zero[sizeof address.sin_zero] = {};
  return std::memcmp(address.sin_zero, zero, sizeof zero) == 0;
}

sockaddr_in ForeignStructure() {
  sockaddr_in raw;
  std::memset(&raw, 0x5A, sizeof raw);
  raw.sin_family = 7;
  return raw;
}

struct ConstructorCase {
  const char* name;
  std::function<CIpAddress()> build;
  int family;
  const char* bytes;
  unsigned short port;
  bool zeroPadding;
};

class IpAddressConstructors : public WinsockTest,
                              public ::testing::WithParamInterface<ConstructorCase> {};

TEST_P(IpAddressConstructors, BuildTheStructure) {
  const ConstructorCase& c = GetParam();
  const CIpAddress address = c.build();
  const sockaddr_in& raw = address;
  EXPECT_EQ(raw.sin_family, c.family);
  EXPECT_EQ(Bytes(raw), c.bytes);
  EXPECT_EQ(address.GetPort(), c.port);
  EXPECT_EQ(raw.sin_port, htons(c.port));
  EXPECT_EQ(ZeroPadding(raw), c.zeroPadding);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpAddressConstructors,
    ::testing::Values(
        ConstructorCase{"Default", [] { return CIpAddress(); }, AF_INET, "0.0.0.0", 0, true},
        ConstructorCase{"NumberAndPort", [] { return CIpAddress(Addr("10.1.2.3"), 8000); }, AF_INET,
                        "10.1.2.3", 8000, true},
        ConstructorCase{"Text", [] { return CIpAddress("192.168.7.9", 0x1234); }, AF_INET,
                        "192.168.7.9", 0x1234, true},
        ConstructorCase{"WideText", [] { return CIpAddress(L"172.16.0.1", 65535); }, AF_INET,
                        "172.16.0.1", 65535, true},
        ConstructorCase{"TextNoAddress", [] { return CIpAddress("no.address", 1); }, AF_INET,
                        "255.255.255.255", 1, true},
        ConstructorCase{"WideEmpty", [] { return CIpAddress(L"", 2); }, AF_INET, "0.0.0.0", 2,
                        true},
        ConstructorCase{"WideTooLong", [] { return CIpAddress(L"0001.0002.0003.4", 3); }, AF_INET,
                        "255.255.255.255", 3, true},
        // A structure and a copy keep their own family and padding.
        ConstructorCase{"Structure", [] { return CIpAddress(ForeignStructure()); }, 7,
                        "90.90.90.90", 0x5A5A, false},
        ConstructorCase{"Copy",
                        [] {
                          const CIpAddress original(ForeignStructure());
                          return CIpAddress(original);
                        },
                        7, "90.90.90.90", 0x5A5A, false}),
    [](const ::testing::TestParamInfo<ConstructorCase>& info) { return info.param.name; });

TEST(IpAddress, AddressNumbersAreThirtyTwoBits) {
  // An unsigned long may be wider than the address; what comes back is the 32-bit value, so it
  // compares equal to INADDR_NONE and the like.
  const CIpAddress none("255.255.255.255", 0);
  EXPECT_EQ(none.GetIpAddress(), INADDR_NONE);
  if (sizeof(unsigned long) > 4) {
    const unsigned long wide =
        static_cast<unsigned long>((static_cast<unsigned long long>(1) << 32) | Addr("1.2.3.4"));
    CIpAddress address(wide, 0);
    EXPECT_EQ(address.GetIpAddress(), Addr("1.2.3.4"));
    address.SetIpAddress(wide);
    EXPECT_EQ(address.GetIpAddress(), Addr("1.2.3.4"));
  }
}

TEST(IpAddress, SettersStoreWhatTheGettersReport) {
  CIpAddress address;
  EXPECT_EQ(1, address.SetIpAddress(Addr("10.9.8.7")));
  EXPECT_EQ(1, address.SetPort(0xABCD));
  const sockaddr_in& raw = address;
  EXPECT_EQ(Bytes(raw), "10.9.8.7");
  EXPECT_EQ(raw.sin_port, htons(0xABCD));

  sockaddr_in copy;
  EXPECT_EQ(1, address.GetSockAddr(copy));
  EXPECT_EQ(0, std::memcmp(&copy, &raw, sizeof copy));

  const sockaddr_in foreign = ForeignStructure();
  EXPECT_EQ(1, address.SetSockAddr(foreign));
  EXPECT_EQ(0, std::memcmp(&static_cast<const sockaddr_in&>(address), &foreign, sizeof foreign));

  CIpAddress assigned;
  assigned = address;
  EXPECT_EQ(0, std::memcmp(&static_cast<const sockaddr_in&>(assigned), &foreign, sizeof foreign));
}

TEST(IpAddress, WideSetAddressStringStoresButReportsZero) {
  CIpAddress narrow;
  CIpAddress wide;
  EXPECT_EQ(1, narrow.SetAddressString("10.20.30.40"));
  EXPECT_EQ(0, wide.SetAddressString(L"10.20.30.40"));
  EXPECT_EQ(narrow.GetIpAddress(), Addr("10.20.30.40"));
  EXPECT_EQ(wide.GetIpAddress(), Addr("10.20.30.40"));
}

struct ClassCase {
  const char* text;
  int a, b, c, d, broadcast;
};

class IpAddressClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(IpAddressClasses, FollowTheLeadingBitsAndTheLastOctet) {
  const ClassCase& k = GetParam();
  const CIpAddress address(k.text, 0);
  EXPECT_EQ(address.IsClassA(), k.a);
  EXPECT_EQ(address.IsClassB(), k.b);
  EXPECT_EQ(address.IsCalssC(), k.c);
  EXPECT_EQ(address.IsClassD(), k.d);
  EXPECT_EQ(address.IsMulticastAddress(), k.d);
  EXPECT_EQ(address.IsBroadcastAddress(), k.broadcast);
}

INSTANTIATE_TEST_SUITE_P(Table, IpAddressClasses,
                         ::testing::Values(ClassCase{"0.0.0.0", 1, 0, 0, 0, 0},
                                           ClassCase{"10.0.0.1", 1, 0, 0, 0, 0},
                                           ClassCase{"10.0.0.255", 1, 0, 0, 0, 1},
                                           ClassCase{"127.255.255.255", 1, 0, 0, 0, 1},
                                           ClassCase{"128.0.0.1", 0, 1, 0, 0, 0},
                                           ClassCase{"191.255.0.255", 0, 1, 0, 0, 1},
                                           ClassCase{"192.168.1.1", 0, 0, 1, 0, 0},
                                           ClassCase{"223.255.255.254", 0, 0, 1, 0, 0},
                                           ClassCase{"224.0.0.0", 0, 0, 0, 1, 0},
                                           ClassCase{"239.255.255.255", 0, 0, 0, 1, 1},
                                           ClassCase{"240.0.0.1", 0, 0, 0, 0, 0},
                                           // No dotted quad: 255.255.255.255, not class D.
                                           ClassCase{"not an address", 0, 0, 0, 0, 1}));

class IpAddressText : public WinsockTest {};

TEST_F(IpAddressText, NarrowLengthProtocol) {
  const CIpAddress address("1.2.3.4", 0);
  unsigned long len = 0;
  EXPECT_EQ(1, address.GetAddressString(static_cast<char*>(nullptr), len));
  EXPECT_EQ(len, 8u);

  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  len = 7;
  EXPECT_EQ(0, address.GetAddressString(buffer, len));
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(buffer[0], '#');

  len = 8;
  EXPECT_EQ(1, address.GetAddressString(buffer, len));
  EXPECT_STREQ(buffer, "1.2.3.4");
  EXPECT_EQ(len, 8u);

  len = sizeof buffer;
  EXPECT_EQ(1, address.GetAddressString(buffer, len));
  EXPECT_EQ(len, 8u);

  const CIpAddress longest("255.255.255.255", 0);
  EXPECT_EQ(1, longest.GetAddressString(static_cast<char*>(nullptr), len));
  EXPECT_EQ(len, 16u);
}

TEST_F(IpAddressText, WideLengthProtocol) {
  const CIpAddress address("1.2.3.4", 0);
  unsigned long len = 0;
  EXPECT_EQ(1, address.GetAddressString(static_cast<wchar_t*>(nullptr), len));
  EXPECT_EQ(len, 8u);

  wchar_t buffer[32];
  std::wmemset(buffer, L'#', 32);
  len = 7;
  EXPECT_EQ(0, address.GetAddressString(buffer, len));
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(buffer[0], L'#');

  len = 8;
  EXPECT_EQ(1, address.GetAddressString(buffer, len));
  EXPECT_EQ(std::wstring(buffer), L"1.2.3.4");
  EXPECT_EQ(len, 8u);
}

TEST(IpAddressWithoutStartup, TextIsRefusedWhileWindowsSocketsIsStopped) {
  // The formatter's lock exists only between Initialize and the last Uninitialize.
  ASSERT_EQ(kestrum::nettest::SocketUtilsView::InitializeCount(), 0);
  const CIpAddress address("1.2.3.4", 0);
  unsigned long len = 99;
  EXPECT_EQ(0, address.GetAddressString(static_cast<char*>(nullptr), len));
  EXPECT_EQ(len, 99u);
}

}  // namespace
