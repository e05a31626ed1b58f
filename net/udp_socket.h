// A blocking IPv4 datagram socket with one multicast membership, broadcast and buffer options.
#pragma once

#include "net/ip_address.h"
#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

// No locking: one thread may send while another receives, as the platform allows; changing
// options or closing while another thread uses the socket is the caller's business.
// Copies share the socket handle; the handle is closed when the last object holding it is
// destroyed or calls Destroy (a shared holder count, allocated at the first copy).
class KESTRUM_API CUDPSocket {
 public:
  CUDPSocket();
  // Shares the handle and copies the local address; group and interface stay any:0.
  CUDPSocket(const CUDPSocket& other);
  virtual ~CUDPSocket();
  // Lets go of the handle held so far, then shares the other's handle and local address;
  // group and interface are unchanged.
  CUDPSocket& operator=(const CUDPSocket& other);

  // Creates the socket with SO_REUSEADDR and binds it to local; fails on an open object.
  // On failure the object stays closed and WSAGetLastError tells why.
  int Create(const CIpAddress& local);
  // 0 when no socket is open. Memberships end with the socket.
  int Destroy();

  int GetLocalInterface(CIpAddress& local) const;
  unsigned int GetHandle() const;
  operator unsigned int() const;

  // Sends to the group through iface and joins it there; group must be class D.
  int JoinMulticastGroup(const CIpAddress& group, const CIpAddress& iface);
  int JoinMulticastGroup(const CIpAddress& group);
  int LeaveMulticastGroup();

  int EnableBroadcast();
  int DisableBroadcast();
  int GetTTL(int& ttl) const;
  int SetTTL(int ttl);
  int GetLoopback(int& loopback) const;
  int SetLoopback(int loopback);
  int GetSendBufferSize(int& size) const;
  int SetSendBufferSize(int size);
  int GetRecvBufferSize(int& size) const;
  int SetRecvBufferSize(int size);

  int Send(const void* data, unsigned long len, unsigned long& sent, const CIpAddress& to);
  // buf is written (the type is the original interface's).
  int Receive(const void* buf, unsigned long size, unsigned long& received, CIpAddress& from);
  int SendEx(WSABUF* bufs, unsigned long count, unsigned long& sent, const CIpAddress& to);
  int ReceiveEx(WSABUF* bufs, unsigned long count, unsigned long& received, CIpAddress& from);

 protected:
  SOCKET m_hSocket;
  CIpAddress m_ipLocal;
  CIpAddress m_ipGroup;
  CIpAddress m_ipInterface;
  // Holders of m_hSocket beside this one; null while this object is the only one.
  mutable long* m_plShareCount;
};
