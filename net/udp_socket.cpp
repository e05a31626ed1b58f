#include "net/udp_socket.h"

#include <climits>

#include "net/shared_handle.h"
#include "platform/platform.h"

using kestrum::net::ReleaseHandle;
using kestrum::net::ShareHandle;

namespace {

const sockaddr* AsSockAddr(const CIpAddress& address) {
  const sockaddr_in& in = address;
  return reinterpret_cast<const sockaddr*>(&in);
}

// Lengths beyond an int cannot be passed to the platform; no datagram is that long anyway.
bool FitsInt(unsigned long value) { return value <= static_cast<unsigned long>(INT_MAX); }

int SetIntOption(SOCKET s, int level, int name, int value) {
  if (s == INVALID_SOCKET) return 0;
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) !=
         SOCKET_ERROR;
}

// value is written only on success.
int GetIntOption(SOCKET s, int level, int name, int& value) {
  if (s == INVALID_SOCKET) return 0;
  int result = 0;
  int length = sizeof result;
  if (getsockopt(s, level, name, reinterpret_cast<char*>(&result), &length) == SOCKET_ERROR) {
    return 0;
  }
  value = result;
  return 1;
}

}  // namespace

CUDPSocket::CUDPSocket() : m_hSocket(INVALID_SOCKET), m_plShareCount(nullptr) {}

CUDPSocket::CUDPSocket(const CUDPSocket& other)
    : m_hSocket(other.m_hSocket), m_ipLocal(other.m_ipLocal), m_plShareCount(nullptr) {
  if (m_hSocket != INVALID_SOCKET) m_plShareCount = ShareHandle(other.m_plShareCount);
}

CUDPSocket::~CUDPSocket() { Destroy(); }

CUDPSocket& CUDPSocket::operator=(const CUDPSocket& other) {
  if (this == &other) return *this;
  const bool sameHandle = m_hSocket == other.m_hSocket && m_hSocket != INVALID_SOCKET &&
                          m_plShareCount != nullptr && m_plShareCount == other.m_plShareCount;
  if (!sameHandle) {
    Destroy();
    m_hSocket = other.m_hSocket;
    if (m_hSocket != INVALID_SOCKET) m_plShareCount = ShareHandle(other.m_plShareCount);
  }
  m_ipLocal = other.m_ipLocal;
  return *this;
}

int CUDPSocket::Create(const CIpAddress& local) {
  if (m_hSocket != INVALID_SOCKET) return 0;
  m_hSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (m_hSocket == INVALID_SOCKET) return 0;
  const int reuse = 1;
  if (setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                 sizeof reuse) == SOCKET_ERROR ||
      bind(m_hSocket, AsSockAddr(local), sizeof(sockaddr_in)) == SOCKET_ERROR) {
    // Keep the reason for the caller across the close.
    const int error = WSAGetLastError();
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  m_ipLocal = local;
  return 1;
}

int CUDPSocket::Destroy() {
  if (m_hSocket == INVALID_SOCKET) return 0;
  if (ReleaseHandle(m_plShareCount)) closesocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
  return 1;
}

int CUDPSocket::GetLocalInterface(CIpAddress& local) const {
  local = m_ipLocal;
  return 1;
}

unsigned int CUDPSocket::GetHandle() const { return static_cast<unsigned int>(m_hSocket); }

CUDPSocket::operator unsigned int() const { return static_cast<unsigned int>(m_hSocket); }

int CUDPSocket::JoinMulticastGroup(const CIpAddress& group, const CIpAddress& iface) {
  if (m_hSocket == INVALID_SOCKET) return 0;
  if (!group.IsClassD()) return 0;
  m_ipGroup = group;
  m_ipInterface = iface;
  const sockaddr_in& ifaceAddress = iface;
  const in_addr outgoing = ifaceAddress.sin_addr;
  if (setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&outgoing),
                 sizeof outgoing) == SOCKET_ERROR) {
    return 0;
  }
  ip_mreq request;
  request.imr_multiaddr = static_cast<const sockaddr_in&>(group).sin_addr;
  request.imr_interface = ifaceAddress.sin_addr;
  return setsockopt(m_hSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                    reinterpret_cast<const char*>(&request), sizeof request) != SOCKET_ERROR;
}

int CUDPSocket::JoinMulticastGroup(const CIpAddress& group) {
  // A copy, since the join stores the interface in a member.
  const CIpAddress local(m_ipLocal);
  return JoinMulticastGroup(group, local);
}

int CUDPSocket::LeaveMulticastGroup() {
  if (m_hSocket == INVALID_SOCKET || !m_ipGroup.IsClassD()) return 0;
  ip_mreq request;
  request.imr_multiaddr = static_cast<const sockaddr_in&>(m_ipGroup).sin_addr;
  request.imr_interface = static_cast<const sockaddr_in&>(m_ipInterface).sin_addr;
  return setsockopt(m_hSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP,
                    reinterpret_cast<const char*>(&request), sizeof request) != SOCKET_ERROR;
}

int CUDPSocket::EnableBroadcast() { return SetIntOption(m_hSocket, SOL_SOCKET, SO_BROADCAST, 1); }

int CUDPSocket::DisableBroadcast() { return SetIntOption(m_hSocket, SOL_SOCKET, SO_BROADCAST, 0); }

int CUDPSocket::GetTTL(int& ttl) const {
  return GetIntOption(m_hSocket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int CUDPSocket::SetTTL(int ttl) {
  return SetIntOption(m_hSocket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int CUDPSocket::GetLoopback(int& loopback) const {
  return GetIntOption(m_hSocket, IPPROTO_IP, IP_MULTICAST_LOOP, loopback);
}

int CUDPSocket::SetLoopback(int loopback) {
  return SetIntOption(m_hSocket, IPPROTO_IP, IP_MULTICAST_LOOP, loopback);
}

int CUDPSocket::GetSendBufferSize(int& size) const {
  return GetIntOption(m_hSocket, SOL_SOCKET, SO_SNDBUF, size);
}

int CUDPSocket::SetSendBufferSize(int size) {
  return SetIntOption(m_hSocket, SOL_SOCKET, SO_SNDBUF, size);
}

int CUDPSocket::GetRecvBufferSize(int& size) const {
  return GetIntOption(m_hSocket, SOL_SOCKET, SO_RCVBUF, size);
}

int CUDPSocket::SetRecvBufferSize(int size) {
  return SetIntOption(m_hSocket, SOL_SOCKET, SO_RCVBUF, size);
}

int CUDPSocket::Send(const void* data, unsigned long len, unsigned long& sent,
                     const CIpAddress& to) {
  if (m_hSocket == INVALID_SOCKET) return 0;
  if (!FitsInt(len)) {
    WSASetLastError(WSAEMSGSIZE);
    return 0;
  }
  const int result = sendto(m_hSocket, static_cast<const char*>(data), static_cast<int>(len), 0,
                            AsSockAddr(to), sizeof(sockaddr_in));
  if (result == SOCKET_ERROR) return 0;
  sent = static_cast<unsigned long>(result);
  return 1;
}

int CUDPSocket::Receive(const void* buf, unsigned long size, unsigned long& received,
                        CIpAddress& from) {
  if (m_hSocket == INVALID_SOCKET) return 0;
  if (!FitsInt(size)) size = INT_MAX;
  sockaddr_in sender = {};
  int senderLength = sizeof sender;
  const int result =
      recvfrom(m_hSocket, static_cast<char*>(const_cast<void*>(buf)), static_cast<int>(size), 0,
               reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (result == SOCKET_ERROR) return 0;
  received = static_cast<unsigned long>(result);
  from.SetSockAddr(sender);
  return 1;
}

int CUDPSocket::SendEx(WSABUF* bufs, unsigned long count, unsigned long& sent,
                       const CIpAddress& to) {
  if (m_hSocket == INVALID_SOCKET) return 0;
  DWORD bytes = 0;
  if (WSASendTo(m_hSocket, bufs, static_cast<DWORD>(count), &bytes, 0, AsSockAddr(to),
                sizeof(sockaddr_in), nullptr, nullptr) == SOCKET_ERROR) {
    return 0;
  }
  sent = bytes;
  return 1;
}

int CUDPSocket::ReceiveEx(WSABUF* bufs, unsigned long count, unsigned long& received,
                          CIpAddress& from) {
  if (m_hSocket == INVALID_SOCKET) return 0;
  DWORD bytes = 0;
  DWORD flags = 0;
  sockaddr_in sender = {};
  int senderLength = sizeof sender;
  if (WSARecvFrom(m_hSocket, bufs, static_cast<DWORD>(count), &bytes, &flags,
                  reinterpret_cast<sockaddr*>(&sender), &senderLength, nullptr,
                  nullptr) == SOCKET_ERROR) {
    return 0;
  }
  received = bytes;
  from.SetSockAddr(sender);
  return 1;
}
