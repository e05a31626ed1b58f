// The asynchronous host lookup posts its completion as Windows Sockets does. Only dotted
// addresses are looked up here, which the system resolver answers without asking anyone; names
// are covered by the resolver tests inside a namespace of their own.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/support/test_thread.h"
#include "tests/support/wine.h"

using kestrum::test::kQuietMs;
using kestrum::test::RunningUnderWine;

namespace {

constexpr char kWineCancel[] =
    "Wine's WSACancelAsyncRequest reports success for any request and stops none";

constexpr UINT kDone = WM_USER + 5;

class AsyncLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "KestrumAsyncLookupTest";
    RegisterClassA(&windowClass);  // registered once per process; later calls fail harmlessly
    window_ = CreateWindowExA(0, "KestrumAsyncLookupTest", "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, window_);
  }
  void TearDown() override { DestroyWindow(window_); }

  // The next message of the window; a WM_USER posted after `quietMs` stands for "none".
  MSG Next(DWORD quietMs = 0) {
    if (quietMs != 0) {
      Sleep(quietMs);
      PostMessageA(window_, WM_USER, 0, 0);
    }
    MSG message = {};
    EXPECT_GT(GetMessageA(&message, window_, 0, 0), 0);
    return message;
  }

  HWND window_ = nullptr;
};

TEST_F(AsyncLookup, DottedAddressCompletesWithAHostEntryInTheBuffer) {
  alignas(8) char buffer[MAXGETHOSTSTRUCT];
  HANDLE request = WSAAsyncGetHostByName(window_, kDone, "10.1.2.3", buffer, sizeof buffer);
  ASSERT_NE(nullptr, request);
  const MSG message = Next();
  ASSERT_EQ(kDone, message.message);
  EXPECT_EQ(reinterpret_cast<WPARAM>(request), message.wParam);
  EXPECT_EQ(0, WSAGETASYNCERROR(message.lParam));
  EXPECT_GT(WSAGETASYNCBUFLEN(message.lParam), sizeof(hostent));
  EXPECT_LE(WSAGETASYNCBUFLEN(message.lParam), sizeof buffer);

  const hostent* host = reinterpret_cast<const hostent*>(buffer);
  EXPECT_EQ(AF_INET, host->h_addrtype);
  EXPECT_EQ(4, host->h_length);
  EXPECT_STREQ("10.1.2.3", host->h_name);
  ASSERT_NE(nullptr, host->h_addr_list);
  ASSERT_NE(nullptr, host->h_addr_list[0]);
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], 4);
  EXPECT_EQ(htonl(0x0A010203), address);
  EXPECT_EQ(nullptr, host->h_addr_list[1]);

  // A finished request cannot be cancelled.
  if (RunningUnderWine()) GTEST_SKIP() << kWineCancel;
  EXPECT_EQ(SOCKET_ERROR, WSACancelAsyncRequest(request));
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAEALREADY || error == WSAEINVAL) << error;
}

TEST_F(AsyncLookup, SmallBufferGivesNoBuffersWithTheLengthNeededAndIsNotOverrun) {
  char buffer[64];
  std::memset(buffer, 0x5A, sizeof buffer);
  constexpr int kGiven = 16;
  HANDLE request = WSAAsyncGetHostByName(window_, kDone, "10.1.2.3", buffer, kGiven);
  ASSERT_NE(nullptr, request);
  const MSG message = Next();
  ASSERT_EQ(kDone, message.message);
  EXPECT_EQ(WSAENOBUFS, WSAGETASYNCERROR(message.lParam));
  EXPECT_GT(WSAGETASYNCBUFLEN(message.lParam), kGiven);
  for (size_t i = kGiven; i < sizeof buffer; ++i) ASSERT_EQ(0x5A, buffer[i]) << "overrun at " << i;
}

TEST_F(AsyncLookup, CancelledRequestPostsNothing) {
  if (RunningUnderWine()) GTEST_SKIP() << kWineCancel;
  alignas(8) char buffer[MAXGETHOSTSTRUCT];
  HANDLE request = WSAAsyncGetHostByName(window_, kDone, "10.1.2.3", buffer, sizeof buffer);
  ASSERT_NE(nullptr, request);
  if (WSACancelAsyncRequest(request) == 0) {
    EXPECT_EQ(static_cast<UINT>(WM_USER), Next(kQuietMs).message);  // no completion came first
  } else {
    // It had finished already: then its message is on its way.
    EXPECT_EQ(WSAEALREADY, WSAGetLastError());
    EXPECT_EQ(kDone, Next().message);
  }
}

TEST_F(AsyncLookup, BadHandlesAndArgumentsAreRefused) {
  if (RunningUnderWine()) GTEST_SKIP() << kWineCancel;
  EXPECT_EQ(SOCKET_ERROR, WSACancelAsyncRequest(nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  char buffer[MAXGETHOSTSTRUCT];
  EXPECT_EQ(nullptr, WSAAsyncGetHostByName(window_, kDone, nullptr, buffer, sizeof buffer));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST_F(AsyncLookup, NothingStartsWithoutWindowsSockets) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine starts a lookup without Windows Sockets";
  int started = 0;
  while (WSACleanup() == 0) ++started;
  char buffer[MAXGETHOSTSTRUCT];
  HANDLE request = WSAAsyncGetHostByName(window_, kDone, "10.1.2.3", buffer, sizeof buffer);
  const int error = WSAGetLastError();
  WSADATA data;
  for (int i = 0; i < started; ++i) WSAStartup(MAKEWORD(2, 2), &data);
  EXPECT_EQ(nullptr, request);
  EXPECT_EQ(WSANOTINITIALISED, error);
}

}  // namespace
