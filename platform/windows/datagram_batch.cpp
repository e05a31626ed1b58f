// The batch calls on Windows: loops over WSASendTo and recvfrom, which keep Winsock's own rules
// for the socket's mode and network events.
#include "platform/datagram_batch.h"

int SendDatagramBatch(SOCKET s, _DATAGRAM* datagrams, int count) {
  if (datagrams == nullptr || count <= 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
  int sent = 0;
  for (; sent < count; ++sent) {
    _DATAGRAM& d = datagrams[sent];
    WSABUF parts[3];
    DWORD count = 0;
    parts[count++] = {d.len, d.buf};
    if (d.restLen != 0) parts[count++] = {d.restLen, d.rest};
    if (d.tailLen != 0) parts[count++] = {d.tailLen, d.tail};
    DWORD bytes = 0;
    if (WSASendTo(s, parts, count, &bytes, 0,
                  reinterpret_cast<const sockaddr*>(&d.address), sizeof d.address, nullptr,
                  nullptr) == SOCKET_ERROR) {
      break;
    }
  }
  return sent > 0 ? sent : SOCKET_ERROR;
}

int ReceiveDatagramBatch(SOCKET s, _DATAGRAM* datagrams, int count) {
  if (datagrams == nullptr || count <= 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
  int received = 0;
  while (received < count) {
    // After the first datagram only what is queued is taken, so that a blocking socket does
    // not wait for the rest of the batch.
    if (received > 0) {
      u_long queued = 0;
      if (ioctlsocket(s, FIONREAD, &queued) == SOCKET_ERROR || queued == 0) break;
    }
    _DATAGRAM& d = datagrams[received];
    int fromLength = sizeof d.address;
    const int got = recvfrom(s, d.buf, static_cast<int>(d.len), 0,
                             reinterpret_cast<sockaddr*>(&d.address), &fromLength);
    if (got == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEMSGSIZE) break;
      d.bytes = d.len;
      d.error = WSAEMSGSIZE;
    } else {
      d.bytes = static_cast<unsigned long>(got);
      d.error = 0;
    }
    ++received;
  }
  return received > 0 ? received : SOCKET_ERROR;
}

BOOL EnableDatagramCoalescing(SOCKET) { return FALSE; }
