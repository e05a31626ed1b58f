#include "tasks/async_socket.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "net/socket_utils.h"
#include "tasks/connect_queue.h"

CConnectQueue* CAsyncTCPSocket::m_pConnectQueue = nullptr;

namespace {

constexpr int kNoErrorReported = 10000;

int SocketError() {
  const int error = WSAGetLastError();
  return error == 0 ? kNoErrorReported : error;
}

// Readies a record for an operation; its count and task are left alone.
void Prepare(CIOOverlapped* overlapped, CIOOverlapped::IO_TYPE type) {
  overlapped->m_nIOType = type;
  overlapped->m_dwError = 0;
  overlapped->m_dwBytes = 0;
  overlapped->hEvent = nullptr;
  overlapped->Offset = 0;
  overlapped->OffsetHigh = 0;
}

// Starts one overlapped socket operation: the reference taken here belongs to the packet, and is
// given back when the operation fails at once (no packet comes).
template <typename Operation>
int Start(CIOOverlapped* overlapped, CIOOverlapped::IO_TYPE type, Operation operation) {
  if (overlapped == nullptr) return WSAEINVAL;
  overlapped->AddRef();
  Prepare(overlapped, type);
  if (operation(static_cast<LPOVERLAPPED>(overlapped))) return 0;
  const int error = SocketError();
  if (error != WSA_IO_PENDING) overlapped->Release();
  return error;
}

sockaddr_in Destination(unsigned long address, unsigned short port) {
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = static_cast<uint32_t>(address);
  return to;
}

}  // namespace

// ---- CAsyncSocket ----------------------------------------------------------------------------------

CAsyncSocket::CAsyncSocket() : m_hSocket(INVALID_SOCKET) {}

CAsyncSocket::~CAsyncSocket() { Destroy(); }

int CAsyncSocket::Create(int type) {
  Destroy();
  m_hSocket = WSASocketA(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  return m_hSocket == INVALID_SOCKET ? GetErrorNo() : 0;
}

void CAsyncSocket::Destroy() {
  if (m_hSocket == INVALID_SOCKET) return;
  closesocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
}

void CAsyncSocket::Attach(unsigned int socket) { m_hSocket = socket == ~0u ? INVALID_SOCKET : static_cast<SOCKET>(socket); }

unsigned int CAsyncSocket::Detach() {
  const SOCKET s = m_hSocket;
  m_hSocket = INVALID_SOCKET;
  return static_cast<unsigned int>(s);
}

void* CAsyncSocket::GetIOHandle() const { return reinterpret_cast<void*>(static_cast<ULONG_PTR>(m_hSocket)); }

int CAsyncSocket::Bind(unsigned long address, unsigned short port) {
  const sockaddr_in local = Destination(address, port);
  if (bind(m_hSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return 0;
  const int error = GetErrorNo();
  Destroy();
  return error;
}

int CAsyncSocket::SetOption(int level, int name, int value) {
  return setsockopt(m_hSocket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0
                                                                                                      : GetErrorNo();
}

int CAsyncSocket::SetReuseAddr(int value) { return SetOption(SOL_SOCKET, SO_REUSEADDR, value); }
int CAsyncSocket::SetSendBufferSize(int size) { return SetOption(SOL_SOCKET, SO_SNDBUF, size); }
int CAsyncSocket::SetRecvBufferSize(int size) { return SetOption(SOL_SOCKET, SO_RCVBUF, size); }

int CAsyncSocket::GetErrorNo() { return SocketError(); }

// ---- CAsyncTCPSocket -------------------------------------------------------------------------------

CAsyncTCPSocket::CAsyncTCPSocket() = default;
CAsyncTCPSocket::~CAsyncTCPSocket() = default;

int CAsyncTCPSocket::Create() { return CAsyncSocket::Create(SOCK_STREAM); }

int CAsyncTCPSocket::Listen(int backlog) { return listen(m_hSocket, backlog) == 0 ? 0 : GetErrorNo(); }

int CAsyncTCPSocket::AcceptEx(CAsyncSocket* acceptSocket, void* buffer, unsigned long receiveLength,
                              unsigned long localAddressLength, unsigned long remoteAddressLength,
                              CIOOverlapped* overlapped) {
  if (acceptSocket == nullptr) return WSAENOTSOCK;
  const SOCKET target = static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(acceptSocket->GetIOHandle()));
  return Start(overlapped, CIOOverlapped::IO_ACCEPT, [&](LPOVERLAPPED o) {
    DWORD received = 0;  // the count that matters arrives with the packet
    return ::AcceptEx(m_hSocket, target, buffer, receiveLength, localAddressLength, remoteAddressLength,
                      &received, o) != FALSE;
  });
}

int CAsyncTCPSocket::ConnectEx(unsigned long address, unsigned short port, CIOOverlapped* overlapped) {
  if (overlapped == nullptr) return WSAEINVAL;
  Prepare(overlapped, CIOOverlapped::IO_CONNECT);
  const LPFN_CONNECTEX connect = CSocketUtils::GetConnectEx();
  if (connect != nullptr) {
    const sockaddr_in to = Destination(address, port);
    overlapped->AddRef();
    if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, 0, nullptr, overlapped)) {
      return 0;
    }
    const int error = SocketError();
    if (error != WSA_IO_PENDING) overlapped->Release();
    return error;
  }
  if (m_pConnectQueue != nullptr) return m_pConnectQueue->Connect(m_hSocket, address, port, overlapped);
  return WSAEINTR;  // 10004: there is no way to connect
}

int CAsyncTCPSocket::Send(WSABUF* buffers, unsigned long count, unsigned long* sent, CIOOverlapped* overlapped) {
  return Start(overlapped, CIOOverlapped::IO_SEND, [&](LPOVERLAPPED o) {
    DWORD done = 0;
    const bool ok = WSASend(m_hSocket, buffers, count, &done, 0, o, nullptr) == 0;
    if (ok && sent != nullptr) *sent = done;
    return ok;
  });
}

int CAsyncTCPSocket::Receive(WSABUF* buffers, unsigned long count, unsigned long* received,
                             CIOOverlapped* overlapped) {
  return Start(overlapped, CIOOverlapped::IO_RECEIVE, [&](LPOVERLAPPED o) {
    DWORD flags = 0;
    DWORD done = 0;
    const bool ok = WSARecv(m_hSocket, buffers, count, &done, &flags, o, nullptr) == 0;
    if (ok && received != nullptr) *received = done;
    return ok;
  });
}

int CAsyncTCPSocket::SetNoDelay(int value) { return SetOption(IPPROTO_TCP, TCP_NODELAY, value); }
int CAsyncTCPSocket::SetKeepAlive(int value) { return SetOption(SOL_SOCKET, SO_KEEPALIVE, value); }

int CAsyncTCPSocket::Shutdown() { return shutdown(m_hSocket, SD_SEND) == 0 ? 0 : GetErrorNo(); }

int CAsyncTCPSocket::InitConnectEx() {
  if (!CSocketUtils::InitializeExtensionFunctions()) {
    DoneConnectEx();
    return 0;
  }
  if (CSocketUtils::GetConnectEx() != nullptr) return 1;
  if (m_pConnectQueue != nullptr) return 1;  // already running: a second queue would leak the first
  m_pConnectQueue = new (std::nothrow) CConnectQueue;
  if (m_pConnectQueue == nullptr || !m_pConnectQueue->Start()) {
    DoneConnectEx();
    return 0;
  }
  return 1;
}

void CAsyncTCPSocket::DoneConnectEx() {
  delete m_pConnectQueue;
  m_pConnectQueue = nullptr;
}

// ---- CAsyncUDPSocket -------------------------------------------------------------------------------

CAsyncUDPSocket::CAsyncUDPSocket() : m_dwGroupAddress(0), m_dwInterfaceAddress(0) {}
CAsyncUDPSocket::~CAsyncUDPSocket() = default;

int CAsyncUDPSocket::Create() { return CAsyncSocket::Create(SOCK_DGRAM); }

int CAsyncUDPSocket::JoinMulticastGroup(unsigned long group, unsigned long interfaceAddress) {
  ip_mreq request;
  request.imr_multiaddr.s_addr = static_cast<uint32_t>(group);
  request.imr_interface.s_addr = static_cast<uint32_t>(interfaceAddress);
  if (setsockopt(m_hSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                 sizeof request) != 0) {
    return GetErrorNo();
  }
  const DWORD sending = static_cast<DWORD>(interfaceAddress);
  if (setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&sending),
                 sizeof sending) != 0) {
    return GetErrorNo();
  }
  m_dwGroupAddress = static_cast<DWORD>(group);
  m_dwInterfaceAddress = sending;
  return 0;
}

int CAsyncUDPSocket::LeaveMulticastGroup() {
  ip_mreq request;
  request.imr_multiaddr.s_addr = m_dwGroupAddress;
  request.imr_interface.s_addr = m_dwInterfaceAddress;
  return setsockopt(m_hSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                    sizeof request) == 0
             ? 0
             : GetErrorNo();
}

int CAsyncUDPSocket::EnableBroadcast(int) { return SetOption(SOL_SOCKET, SO_BROADCAST, 1); }
int CAsyncUDPSocket::SetLoopback(int value) { return SetOption(IPPROTO_IP, IP_MULTICAST_LOOP, value); }
int CAsyncUDPSocket::SetTTL(int ttl) { return SetOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl); }

int CAsyncUDPSocket::SendTo(WSABUF* buffers, unsigned long count, unsigned long* sent, unsigned long address,
                            unsigned short port, CIOOverlapped* overlapped) {
  const sockaddr_in to = Destination(address, port);
  return Start(overlapped, CIOOverlapped::IO_SEND, [&](LPOVERLAPPED o) {
    DWORD done = 0;
    const bool ok = WSASendTo(m_hSocket, buffers, count, &done, 0, reinterpret_cast<const sockaddr*>(&to),
                              sizeof to, o, nullptr) == 0;
    if (ok && sent != nullptr) *sent = done;
    return ok;
  });
}

int CAsyncUDPSocket::ReceiveFrom(WSABUF* buffers, unsigned long count, unsigned long* received, sockaddr* from,
                                 int* fromLength, CIOOverlapped* overlapped) {
  return Start(overlapped, CIOOverlapped::IO_RECEIVE, [&](LPOVERLAPPED o) {
    DWORD flags = 0;
    DWORD done = 0;
    const bool ok = WSARecvFrom(m_hSocket, buffers, count, &done, &flags, from, fromLength, o, nullptr) == 0;
    if (ok && received != nullptr) *received = done;
    return ok;
  });
}
