// A blocking IPv4 TCP client socket: connect, send and receive, each with a time-out.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// One thread at a time uses an object (a send on one thread and a receive on another is what
/// the system allows on one socket); no lock. Results: 0, or the Windows Sockets error number
/// (10000 where it reads 0); -1 for a connect time-out and for a closed connection or nothing
/// sent. Copies share the socket handle.
class KESTRUM_API CClientSocket {
 public:
  CClientSocket();
  virtual ~CClientSocket();

  /// Destroys (through the virtual Destroy) and opens a new stream socket.
  virtual int Create();
  /// Closes the socket; safe when none is open.
  virtual void Destroy();
  /// address in network byte order, port in host byte order, time-out in milliseconds; -1 on
  /// time-out. A refused or failed attempt returns its error as soon as it is known. After a
  /// time-out or failure the socket stays open and non-blocking.
  virtual int Connect(unsigned long address, unsigned short port, unsigned long timeout);
  /// Placeholders kept for their slots: they move nothing and return 0.
  virtual int Send(void* data, unsigned long length, unsigned long timeout);
  /// A placeholder kept for its slot, as Send: moves nothing and returns 0.
  virtual int Receive(void* buffer, unsigned long length, unsigned long timeout);

  /// One wait for writability, then one send of up to INT_MAX bytes. A time-out returns 0 with a
  /// count of 0 and writes "Kestrum Report : Send Timeout\n" to the debugger output.
  int Send(void* data, unsigned long length, unsigned long* sent, unsigned long timeout);
  /// One wait for readability, then one recv. A time-out returns 0 with a count of 0; a closed
  /// connection -1 with a count of 0.
  int Receive(void* buffer, unsigned long length, unsigned long* received, unsigned long timeout);

  /// On failure the socket is closed (virtual Destroy) and the error returned.
  int Bind(unsigned long address, unsigned short port);
  /// Closes the sending direction.
  int Shutdown();
  /// Sets SO_REUSEADDR (non-zero: on). @return 0 or the Winsock error.
  int SetReuseAddr(int enable);
  /// Sets the send buffer's size in bytes. @return 0 or the Winsock error.
  int SetSendBufferSize(int bytes);
  /// Sets the receive buffer's size in bytes. @return 0 or the Winsock error.
  int SetRecvBufferSize(int bytes);
  /// Sets TCP_NODELAY (non-zero: send at once). @return 0 or the Winsock error.
  int SetNoDelay(int enable);
  /// Sets SO_KEEPALIVE (non-zero: on). @return 0 or the Winsock error.
  int SetKeepAlive(int enable);
  /// @return the socket handle; INVALID_SOCKET when none is open.
  SOCKET GetHandle();

 protected:
  /// @cond KESTRUM_INTERNAL
  /// WSAGetLastError(), or 10000 where it reads 0.
  int GetErrorNo();

  SOCKET m_hSocket;

  /// @endcond
 private:
  /// @cond KESTRUM_INTERNAL
  int SetOption(int level, int name, int value);
  /// select on this socket alone: 1 ready, 0 time-out, SOCKET_ERROR.
  int Wait(bool forWrite, unsigned long timeout);
  /// @endcond
};
