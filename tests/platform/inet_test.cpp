// inet_addr and inet_ntoa parse and format as Winsock does.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

struct Parse {
  const char* text;
  unsigned long host_order;  // INADDR_NONE where the text is refused
};

TEST(InetAddr, ParsesDottedQuadsAndRefusesTheRest) {
  const Parse cases[] = {
      {"1.2.3.4", 0x01020304ul},
      {"127.0.0.1", 0x7F000001ul},
      {"0.0.0.0", 0},
      {"239.255.0.1", 0xEFFF0001ul},
      {"10.0.0.255", 0x0A0000FFul},
      {"255.255.255.255", INADDR_NONE},
      {"1.2.3.256", INADDR_NONE},
      {"1.2.3.4.5", INADDR_NONE},
      {"a.b.c.d", INADDR_NONE},
      {"hello", INADDR_NONE},
      {"", INADDR_NONE},
      {"1..2.3", INADDR_NONE},
  };
  for (const Parse& c : cases) {
    EXPECT_EQ(c.host_order, ntohl(static_cast<u_long>(inet_addr(c.text)))) << '"' << c.text << '"';
  }
}

TEST(InetNtoa, FormatsTheAddressInNetworkOrder) {
  in_addr address;
  address.s_addr = htonl(0xC0A80A01ul);
  EXPECT_STREQ("192.168.10.1", inet_ntoa(address));
  address.s_addr = htonl(0xFFFFFFFFul);
  EXPECT_STREQ("255.255.255.255", inet_ntoa(address));
}

}  // namespace
