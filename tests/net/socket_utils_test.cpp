#include "net/socket_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_test_support.h"

namespace {

using kestrum::nettest::Addr;
using kestrum::nettest::SocketUtilsView;
using kestrum::nettest::WinsockTest;

bool SocketsWork() {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

TEST(SocketUtilsStartup, IsCountedAndStopsWithTheLastUninitialize) {
  ASSERT_EQ(SocketUtilsView::InitializeCount(), 0) << "a test left Windows Sockets started";
  ASSERT_EQ(1, CSocketUtils::Initialize());
  ASSERT_EQ(1, CSocketUtils::Initialize());
  EXPECT_EQ(SocketUtilsView::InitializeCount(), 2);

  CSocketUtils::Uninitialize();
  EXPECT_EQ(SocketUtilsView::InitializeCount(), 1);
  EXPECT_TRUE(SocketsWork());
  char text[16];
  EXPECT_EQ(1, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), text));

  CSocketUtils::Uninitialize();
  EXPECT_EQ(SocketUtilsView::InitializeCount(), 0);
  EXPECT_FALSE(SocketsWork());
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(SocketUtilsView::TableAddresses(), nullptr);

  // An unmatched Uninitialize stops nothing a second time; a new start works as the first did.
  CSocketUtils::Uninitialize();
  EXPECT_EQ(SocketUtilsView::InitializeCount(), 0);
  ASSERT_EQ(1, CSocketUtils::Initialize());
  EXPECT_TRUE(SocketsWork());
  EXPECT_EQ(1, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), text));
  EXPECT_STREQ(text, "1.2.3.4");
  CSocketUtils::Uninitialize();
}

TEST(SocketUtilsStartup, LockedOperationsRefuseWhileStopped) {
  ASSERT_EQ(SocketUtilsView::InitializeCount(), 0);
  char text[16] = "untouched";
  wchar_t wide[16] = L"untouched";
  EXPECT_EQ(0, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), text));
  EXPECT_EQ(0, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), wide));
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(0, CSocketUtils::GetNumLocalIPAddrs());
  EXPECT_EQ(INADDR_NONE, CSocketUtils::GetLocalIPAddr(0));
  EXPECT_EQ(0, CSocketUtils::RefreshLocalInterfaceInfo());
  EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("127.0.0.1")));
  EXPECT_EQ(0u, CSocketUtils::GetBroadcastIPAddr(Addr("127.0.0.1")));
}

struct WideParseCase {
  const wchar_t* text;
  unsigned long expected;
};

class SocketUtilsWideParse : public ::testing::TestWithParam<WideParseCase> {};

TEST_P(SocketUtilsWideParse, FollowsTheSixteenByteBuffer) {
  EXPECT_EQ(CSocketUtils::StringToIPAddr(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketUtilsWideParse,
    ::testing::Values(WideParseCase{nullptr, 0}, WideParseCase{L"", 0},
                      WideParseCase{L"1.2.3.4", Addr("1.2.3.4")},
                      // Fifteen characters: the longest text that fits.
                      WideParseCase{L"100.101.102.103", Addr("100.101.102.103")},
                      // Sixteen characters that the narrow parser reads as 1.2.3.4.
                      WideParseCase{L"0001.0002.0003.4", INADDR_NONE},
                      WideParseCase{L"1.2.3.4 and more text", INADDR_NONE},
                      WideParseCase{L"1.2.3.x", INADDR_NONE},
                      // A character outside the ANSI code page.
                      WideParseCase{L"1.2.3.\u0664", INADDR_NONE}));

TEST(SocketUtils, NarrowParseIsInetAddr) {
  EXPECT_EQ(CSocketUtils::StringToIPAddr("0001.0002.0003.4"), Addr("1.2.3.4"));
  EXPECT_EQ(CSocketUtils::StringToIPAddr("10.0.0.1"), inet_addr("10.0.0.1"));
  EXPECT_EQ(CSocketUtils::StringToIPAddr(""), INADDR_NONE);
  EXPECT_EQ(CSocketUtils::StringToIPAddr(static_cast<const char*>(nullptr)), INADDR_NONE);
  EXPECT_EQ(CSocketUtils::StringToIPAddr("1.2.3.256"), INADDR_NONE);
}

TEST(SocketUtils, MulticastIsTheTopFourBits) {
  EXPECT_FALSE(CSocketUtils::IsMulticastIPAddr(Addr("223.255.255.255")));
  EXPECT_TRUE(CSocketUtils::IsMulticastIPAddr(Addr("224.0.0.0")));
  EXPECT_TRUE(CSocketUtils::IsMulticastIPAddr(Addr("239.255.255.255")));
  EXPECT_FALSE(CSocketUtils::IsMulticastIPAddr(Addr("240.0.0.0")));
}

class SocketUtilsText : public WinsockTest {};

TEST_F(SocketUtilsText, FormatsNarrowAndWide) {
  for (const char* text : {"0.0.0.0", "1.2.3.4", "10.0.0.255", "255.255.255.255"}) {
    char narrow[16];
    wchar_t wide[16];
    ASSERT_EQ(1, CSocketUtils::IPAddrToString(Addr(text), narrow)) << text;
    ASSERT_EQ(1, CSocketUtils::IPAddrToString(Addr(text), wide)) << text;
    EXPECT_STREQ(narrow, text);
    EXPECT_EQ(std::wstring(wide), std::wstring(text, text + std::string(text).size()));
  }
  EXPECT_EQ(0, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), static_cast<char*>(nullptr)));
  EXPECT_EQ(0, CSocketUtils::IPAddrToString(Addr("1.2.3.4"), static_cast<wchar_t*>(nullptr)));
}

TEST_F(SocketUtilsText, FormatsConcurrentlyWithoutMixingTexts) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string expected = "10." + std::to_string(t) + ".200.1";
      const unsigned long address = Addr(expected.c_str());
      for (int i = 0; i < 2000; ++i) {
        char text[16];
        if (!CSocketUtils::IPAddrToString(address, text) || expected != text) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

class SocketUtilsTable : public WinsockTest {};

TEST_F(SocketUtilsTable, IndexOutsideTheTableIsNone) {
  const int count = CSocketUtils::GetNumLocalIPAddrs();
  ASSERT_GE(count, 0);
  EXPECT_EQ(INADDR_NONE, CSocketUtils::GetLocalIPAddr(-1));
  EXPECT_EQ(INADDR_NONE, CSocketUtils::GetLocalIPAddr(count));
  unsigned long addr = 0;
  EXPECT_EQ(0, CIpAddress::GetInterface(addr, -1));
  EXPECT_EQ(addr, INADDR_NONE);
  EXPECT_EQ(CIpAddress::GetNumInterface(), count);
  // Loopback is never listed.
  EXPECT_EQ(0, CSocketUtils::IsLocalIPAddr(Addr("127.0.0.1")));
}

class SocketUtilsExtensions : public WinsockTest {};

TEST_F(SocketUtilsExtensions, LookupRunsOnceAndRetriesAfterAFailedStart) {
  SocketUtilsView::ForgetExtensionLookup();
  // Without Windows Sockets the lookup socket cannot be made: the lookup is left to retry.
  CSocketUtils::Uninitialize();
  EXPECT_EQ(0, CSocketUtils::InitializeExtensionFunctions());
  EXPECT_EQ(0, SocketUtilsView::ExtensionLookupDone());
  ASSERT_EQ(1, CSocketUtils::Initialize());

  EXPECT_EQ(1, CSocketUtils::InitializeExtensionFunctions());
  EXPECT_EQ(1, SocketUtilsView::ExtensionLookupDone());
  const LPFN_CONNECTEX connect = CSocketUtils::GetConnectEx();
  const LPFN_DISCONNECTEX disconnect = CSocketUtils::GetDisconnectEx();
  EXPECT_NE(connect, nullptr);
  EXPECT_NE(disconnect, nullptr);
  // Once run, the lookup stands even without Windows Sockets.
  CSocketUtils::Uninitialize();
  EXPECT_EQ(1, CSocketUtils::InitializeExtensionFunctions());
  EXPECT_EQ(CSocketUtils::GetConnectEx(), connect);
  EXPECT_EQ(CSocketUtils::GetDisconnectEx(), disconnect);
  ASSERT_EQ(1, CSocketUtils::Initialize());
}

TEST_F(SocketUtilsExtensions, TestSwitchMakesTheLookupFailAndRunAgain) {
  kestrum::testing::SetExtensionLookupAvailable(false);
  EXPECT_EQ(1, CSocketUtils::InitializeExtensionFunctions());
  EXPECT_EQ(nullptr, CSocketUtils::GetConnectEx());
  EXPECT_EQ(nullptr, CSocketUtils::GetDisconnectEx());
  kestrum::testing::SetExtensionLookupAvailable(true);
  EXPECT_EQ(0, SocketUtilsView::ExtensionLookupDone());
  EXPECT_NE(nullptr, CSocketUtils::GetConnectEx());
}

TEST_F(SocketUtilsExtensions, ConcurrentFirstLookupsAllSeeTheExtension) {
  // Every thread that finds the lookup done must also find its pointer: a lookup racing with
  // another must never let a caller see the flag without the pointer.
  for (int round = 0; round < 20; ++round) {
    kestrum::testing::SetExtensionLookupAvailable(true);
    constexpr int kThreads = 8;
    std::atomic<int> missing{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (CSocketUtils::GetConnectEx() == nullptr) missing.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(0, missing.load()) << "round " << round;
  }
}

}  // namespace
