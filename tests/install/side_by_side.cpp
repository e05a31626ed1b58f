// An application that already uses POSIX sockets and adds Kestrum's: one file holds both, a
// CUDPSocket and a POSIX datagram socket trade a datagram each way on loopback, and the loaded
// library's version is the one of the headers.
//   side_by_side PORT   (uses PORT and PORT + 1 on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/version.h"
#include "net/ip_address.h"
#include "net/udp_socket.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "side_by_side: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: side_by_side PORT");
  const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  if (std::strcmp(RMGetVersionString(), KESTRUM_VERSION_STRING) != 0 ||
      RMGetVersion() != static_cast<unsigned long>(KESTRUM_VERSION_NUMBER)) {
    return Fail("the loaded library's version is not the headers'");
  }

  // The POSIX side, with the C library's calls and constants.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail("POSIX socket");
  sockaddr_in posixAddress{};
  posixAddress.sin_family = AF_INET;
  posixAddress.sin_port = htons(port);
  posixAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&posixAddress), sizeof posixAddress) != 0) {
    return Fail("POSIX bind");
  }

  // Kestrum's side: an address built from the same sockaddr_in type.
  CUDPSocket kestrumSocket;
  if (!kestrumSocket.Create(CIpAddress("127.0.0.1", static_cast<unsigned short>(port + 1)))) {
    return Fail("CUDPSocket::Create");
  }
  const char ping[] = "ping";
  unsigned long sent = 0;
  if (!kestrumSocket.Send(ping, sizeof ping, sent, CIpAddress(posixAddress)) || sent != sizeof ping) {
    return Fail("CUDPSocket::Send");
  }

  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return Fail("nothing arrived at the POSIX socket");
  char buffer[16] = {};
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
  if (got != static_cast<ssize_t>(sizeof ping) || std::memcmp(buffer, ping, sizeof ping) != 0 ||
      ntohs(from.sin_port) != port + 1) {
    return Fail("the POSIX socket got something else");
  }

  const char pong[] = "pong";
  if (::sendto(fd, pong, sizeof pong, 0, reinterpret_cast<const sockaddr*>(&from), fromLength) !=
      static_cast<ssize_t>(sizeof pong)) {
    return Fail("POSIX sendto");
  }
  char reply[16] = {};
  unsigned long received = 0;
  CIpAddress sender;
  if (!kestrumSocket.Receive(reply, sizeof reply, received, sender) || received != sizeof pong ||
      std::memcmp(reply, pong, sizeof pong) != 0 || sender.GetPort() != port) {
    return Fail("CUDPSocket::Receive got something else");
  }
  ::close(fd);
  std::printf("side_by_side: ping and pong between a POSIX socket and a CUDPSocket, version %s\n",
              RMGetVersionString());
  return 0;
}
