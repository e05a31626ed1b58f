#include "client/client_socket.h"

#include <climits>
#include <cstdint>

#include "net/debug_trace.h"
#include "platform/platform.h"

namespace {

timeval Timeval(unsigned long timeoutMs) {
  timeval t;
  t.tv_sec = static_cast<long>(timeoutMs / 1000);
  t.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  return t;
}

// send and recv take an int: a longer request moves at most INT_MAX bytes.
int Clamp(unsigned long length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

sockaddr_in Address(unsigned long address, unsigned short port) {
  sockaddr_in name = {};
  name.sin_family = AF_INET;
  name.sin_port = htons(port);
  name.sin_addr.s_addr = static_cast<uint32_t>(address);
  return name;
}

}  // namespace

CClientSocket::CClientSocket() : m_hSocket(INVALID_SOCKET) {}

CClientSocket::~CClientSocket() { CClientSocket::Destroy(); }

int CClientSocket::Create() {
  Destroy();
  m_hSocket = socket(AF_INET, SOCK_STREAM, 0);
  return m_hSocket == INVALID_SOCKET ? GetErrorNo() : 0;
}

void CClientSocket::Destroy() {
  if (m_hSocket == INVALID_SOCKET) return;
  closesocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
}

int CClientSocket::Bind(unsigned long address, unsigned short port) {
  const sockaddr_in name = Address(address, port);
  if (bind(m_hSocket, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0) return 0;
  const int error = GetErrorNo();
  Destroy();
  return error;
}

int CClientSocket::Connect(unsigned long address, unsigned short port, unsigned long timeout) {
  const sockaddr_in name = Address(address, port);
  u_long mode = 1;
  if (ioctlsocket(m_hSocket, FIONBIO, &mode) != 0) return GetErrorNo();
  if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0) {
    mode = 0;
    ioctlsocket(m_hSocket, FIONBIO, &mode);
    return 0;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return GetErrorNo();

  // The except set too: a refused attempt shows there, and is reported at once with its error
  // rather than after the whole time-out.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(m_hSocket, &writable);
  FD_SET(m_hSocket, &failed);
  timeval wait = Timeval(timeout);
  if (select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) return GetErrorNo();
  if (FD_ISSET(m_hSocket, &failed) || FD_ISSET(m_hSocket, &writable)) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return GetErrorNo();
    }
    if (error != 0) return error;
    if (FD_ISSET(m_hSocket, &failed)) return WSABASEERR;  // failed without saying why
    mode = 0;
    ioctlsocket(m_hSocket, FIONBIO, &mode);
    return 0;
  }
  return -1;
}

int CClientSocket::Send(void*, unsigned long, unsigned long) { return 0; }

int CClientSocket::Receive(void*, unsigned long, unsigned long) { return 0; }

int CClientSocket::Wait(bool forWrite, unsigned long timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(m_hSocket, &set);
  timeval wait = Timeval(timeout);
  return forWrite ? select(0, nullptr, &set, nullptr, &wait) : select(0, &set, nullptr, nullptr, &wait);
}

int CClientSocket::Send(void* data, unsigned long length, unsigned long* sent, unsigned long timeout) {
  unsigned long ignored;
  if (sent == nullptr) sent = &ignored;
  *sent = 0;
  const int ready = Wait(true, timeout);
  if (ready == SOCKET_ERROR) return GetErrorNo();
  if (ready == 0) {
    DebugTrace("Kestrum Report : Send Timeout\n");
    return 0;
  }
  const int done = send(m_hSocket, static_cast<const char*>(data), Clamp(length), 0);
  if (done == SOCKET_ERROR) return GetErrorNo();
  *sent = static_cast<unsigned long>(done);
  return done == 0 ? -1 : 0;
}

int CClientSocket::Receive(void* buffer, unsigned long length, unsigned long* received, unsigned long timeout) {
  unsigned long ignored;
  if (received == nullptr) received = &ignored;
  *received = 0;
  const int ready = Wait(false, timeout);
  if (ready == SOCKET_ERROR) return GetErrorNo();
  if (ready == 0) return 0;
  const int done = recv(m_hSocket, static_cast<char*>(buffer), Clamp(length), 0);
  if (done == SOCKET_ERROR) return GetErrorNo();
  *received = static_cast<unsigned long>(done);
  return done == 0 ? -1 : 0;
}

int CClientSocket::Shutdown() { return shutdown(m_hSocket, SD_SEND) == 0 ? 0 : GetErrorNo(); }

int CClientSocket::SetOption(int level, int name, int value) {
  return setsockopt(m_hSocket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
             ? 0 : GetErrorNo();
}

int CClientSocket::SetReuseAddr(int enable) { return SetOption(SOL_SOCKET, SO_REUSEADDR, enable); }
int CClientSocket::SetSendBufferSize(int bytes) { return SetOption(SOL_SOCKET, SO_SNDBUF, bytes); }
int CClientSocket::SetRecvBufferSize(int bytes) { return SetOption(SOL_SOCKET, SO_RCVBUF, bytes); }
int CClientSocket::SetNoDelay(int enable) { return SetOption(IPPROTO_TCP, TCP_NODELAY, enable); }
int CClientSocket::SetKeepAlive(int enable) { return SetOption(SOL_SOCKET, SO_KEEPALIVE, enable); }

SOCKET CClientSocket::GetHandle() { return m_hSocket; }

int CClientSocket::GetErrorNo() {
  const int error = WSAGetLastError();
  return error == 0 ? WSABASEERR : error;
}
