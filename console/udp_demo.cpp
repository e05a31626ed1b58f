// A small tour of the socket primitives over loopback, through the library's exported surface
// only: two UDP sockets on 127.0.0.1, a few datagrams, and a network event that wakes the
// receiving side.
#include <cstdio>
#include <string>

#include "net/ip_address.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/platform.h"

namespace {

constexpr int kDatagrams = 5;
constexpr DWORD kWaitMs = 5000;

std::string Describe(const CIpAddress& address) {
  char text[16] = "?";
  unsigned long length = sizeof text;
  address.GetAddressString(text, length);
  return std::string(text) + ":" + std::to_string(address.GetPort());
}

// The address the system bound a socket to (its port was left to the system).
CIpAddress BoundAddress(const CUDPSocket& socket) {
  sockaddr_in local = {};
  int length = sizeof local;
  getsockname(socket.GetHandle(), reinterpret_cast<sockaddr*>(&local), &length);
  return CIpAddress(local);
}

int Run() {
  CUDPSocket receiver;
  CUDPSocket sender;
  const CIpAddress loopback("127.0.0.1", 0);
  if (!receiver.Create(loopback) || !sender.Create(loopback)) {
    std::printf("could not open the sockets (error %d)\n", WSAGetLastError());
    return 1;
  }
  const CIpAddress to = BoundAddress(receiver);
  std::printf("receiver bound to %s, sender bound to %s\n", Describe(to).c_str(),
              Describe(BoundAddress(sender)).c_str());

  CNetworkEvent readable;
  if (!readable.Create() || !readable.Select(receiver, FD_READ)) {
    std::printf("could not watch the receiver (error %d)\n", WSAGetLastError());
    return 1;
  }

  for (int i = 1; i <= kDatagrams; ++i) {
    const std::string text = "datagram " + std::to_string(i) + " of " + std::to_string(kDatagrams);
    unsigned long sent = 0;
    if (!sender.Send(text.data(), static_cast<unsigned long>(text.size()), sent, to)) {
      std::printf("send failed (error %d)\n", WSAGetLastError());
      return 1;
    }
    std::printf("sent     %2lu bytes: \"%s\"\n", sent, text.c_str());
  }

  int received = 0;
  while (received < kDatagrams) {
    if (WaitForSingleObject(readable.GetHandle(), kWaitMs) != WAIT_OBJECT_0) {
      std::printf("no datagram within %u ms\n", static_cast<unsigned>(kWaitMs));
      return 1;
    }
    WSANETWORKEVENTS events;
    readable.EnumNetworkEvents(events);
    std::printf("event: %s\n", (events.lNetworkEvents & FD_READ) ? "FD_READ" : "(none)");
    char buffer[512];
    unsigned long length = 0;
    CIpAddress from;
    // The event made the socket non-blocking: read until nothing is left.
    while (receiver.Receive(buffer, sizeof buffer, length, from)) {
      ++received;
      std::printf("received %2lu bytes from %s: \"%.*s\"\n", length, Describe(from).c_str(),
                  static_cast<int>(length), buffer);
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      std::printf("receive failed (error %d)\n", WSAGetLastError());
      return 1;
    }
  }
  std::printf("all %d datagrams arrived\n", received);
  return 0;
}

}  // namespace

int main() {
  // The library started Windows Sockets when it was loaded; the application's own start and
  // stop are counted on top of that.
  if (!CSocketUtils::Initialize()) {
    std::printf("Windows Sockets did not start\n");
    return 1;
  }
  const int result = Run();
  CSocketUtils::Uninitialize();
  return result;
}
