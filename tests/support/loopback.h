// Small helpers for tests on the loopback interface.
#pragma once

#include <cstring>

#include "platform/platform.h"

namespace kestrum::test {

inline sockaddr_in Loopback(u_short port = 0) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline sockaddr_in LocalName(SOCKET s) {
  sockaddr_in name;
  int length = sizeof name;
  std::memset(&name, 0, sizeof name);
  getsockname(s, reinterpret_cast<sockaddr*>(&name), &length);
  return name;
}

// An address on loopback where nobody listens: a stream port bound a moment ago and let go.
inline sockaddr_in FreePort() {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback();
  bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in target = LocalName(probe);
  closesocket(probe);
  return target;
}

// A datagram socket bound to 127.0.0.1 on a free port; INVALID_SOCKET on failure.
inline SOCKET BoundUdp() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = Loopback();
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

inline int SendTo(SOCKET from, SOCKET to, const char* text) {
  sockaddr_in target = LocalName(to);
  return sendto(from, text, static_cast<int>(std::strlen(text)), 0, reinterpret_cast<sockaddr*>(&target),
                sizeof target);
}

}  // namespace kestrum::test
