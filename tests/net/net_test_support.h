// Shared pieces of the socket primitive tests: a started Windows Sockets per test, loopback
// endpoints, bounded event-driven reception and views of protected members.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/platform.h"

namespace kestrum::nettest {

// Generous: a loaded two-core machine may stall a thread for seconds.
constexpr DWORD kReceiveBoundMs = 20000;

// Each test starts and stops Windows Sockets itself (the static archive has no load hook).
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, CSocketUtils::Initialize()); }
  void TearDown() override { CSocketUtils::Uninitialize(); }
};

// The process-wide members of CSocketUtils, for checks.
struct SocketUtilsView : CSocketUtils {
  static int InitializeCount() { return m_nInitializeCount; }
  static int TableCount() { return m_nNumLocalIPAddrs; }
  static const DWORD* TableAddresses() { return m_pdwLocalIPAddrs; }
  static const DWORD* TableBroadcasts() { return m_pdwBroadcastIPAddrs; }
  static void ForgetExtensionLookup() { m_bExtFunctionInitialized = 0; }
  static int ExtensionLookupDone() { return m_bExtFunctionInitialized; }
};

// A UDP socket whose stored group and interface can be read.
class UdpSocketView : public CUDPSocket {
 public:
  using CUDPSocket::CUDPSocket;
  const CIpAddress& Group() const { return m_ipGroup; }
  const CIpAddress& Interface() const { return m_ipInterface; }
};

inline unsigned long Addr(const char* text) { return CSocketUtils::StringToIPAddr(text); }

inline std::string Text(const CIpAddress& address) {
  char text[16] = "";
  unsigned long length = sizeof text;
  address.GetAddressString(text, length);
  return text + (":" + std::to_string(address.GetPort()));
}

// The port the system gave a socket bound to port 0.
inline unsigned short BoundPort(const CUDPSocket& socket) {
  sockaddr_in local = {};
  int length = sizeof local;
  if (getsockname(socket.GetHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// A UDP socket bound on loopback to a port of the system's choice, and its address.
struct LoopbackEndpoint {
  CUDPSocket socket;
  CIpAddress address;

  bool Open() {
    if (!socket.Create(CIpAddress("127.0.0.1", 0))) return false;
    address = CIpAddress("127.0.0.1", BoundPort(socket));
    return address.GetPort() != 0;
  }
};

struct Datagram {
  std::string text;
  CIpAddress from;
};

inline bool SendText(CUDPSocket& socket, const std::string& text, const CIpAddress& to) {
  unsigned long sent = 0;
  return socket.Send(text.data(), static_cast<unsigned long>(text.size()), sent, to) &&
         sent == text.size();
}

// Receives through an event selected for FD_READ until `count` datagrams came or the bound
// passed, then returns them with whatever else was already queued.
inline std::vector<Datagram> ReceiveDatagrams(CUDPSocket& socket, CNetworkEvent& event,
                                              size_t count, DWORD boundMs = kReceiveBoundMs) {
  std::vector<Datagram> got;
  const DWORD start = GetTickCount();
  for (;;) {
    char buffer[2048];
    unsigned long received = 0;
    Datagram datagram;
    while (socket.Receive(buffer, sizeof buffer, received, datagram.from)) {
      datagram.text.assign(buffer, received);
      got.push_back(datagram);
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      ADD_FAILURE() << "Receive failed with " << error;
      return got;
    }
    const DWORD elapsed = GetTickCount() - start;
    if (got.size() >= count || elapsed >= boundMs) return got;
    if (WaitForSingleObject(event.GetHandle(), boundMs - elapsed) != WAIT_OBJECT_0) return got;
    WSANETWORKEVENTS events;
    event.EnumNetworkEvents(events);
  }
}

inline std::vector<std::string> Texts(const std::vector<Datagram>& datagrams) {
  std::vector<std::string> texts;
  for (const Datagram& datagram : datagrams) texts.push_back(datagram.text);
  return texts;
}

}  // namespace kestrum::nettest
