/// @file
/// A blocking IPv4 datagram socket with one multicast membership, broadcast and buffer options.
#pragma once

#include "net/ip_address.h"
#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// A blocking IPv4 datagram socket. No locking: one thread may send while another receives, as
/// the platform allows; changing options or closing while another thread uses the socket is
/// the caller's business. Copies share the socket handle; the handle is closed when the last
/// object holding it is destroyed or calls Destroy (a shared holder count, allocated at the
/// first copy). Results are 1 for success and 0 for failure, with WSAGetLastError telling why.
class KESTRUM_API CUDPSocket {
 public:
  /// An object without a socket; Create makes one.
  CUDPSocket();
  /// Shares the handle and copies the local address; group and interface stay any:0.
  CUDPSocket(const CUDPSocket& other);
  virtual ~CUDPSocket();
  /// Lets go of the handle held so far, then shares the other's handle and local address;
  /// group and interface are unchanged.
  CUDPSocket& operator=(const CUDPSocket& other);

  /// Creates the socket with SO_REUSEADDR and binds it to @p local (port 0: any free port);
  /// fails on an open object. On failure the object stays closed.
  int Create(const CIpAddress& local);
  /// Lets go of the socket (closing it when no copy holds it any more). Memberships end with
  /// the socket. @return 0 when no socket is open.
  int Destroy();

  /// @param local receives the address and port the socket is bound to. @return 0 when closed.
  int GetLocalInterface(CIpAddress& local) const;
  /// @return the socket handle; INVALID_SOCKET when closed.
  unsigned int GetHandle() const;
  /// The socket handle, as GetHandle.
  operator unsigned int() const;

  /// Joins a multicast group on an interface and sends to the group through that interface.
  /// @param group a class D address; the port is not used.
  /// @param iface the local interface's address.
  int JoinMulticastGroup(const CIpAddress& group, const CIpAddress& iface);
  /// Joins @p group on the interface the socket is bound to.
  int JoinMulticastGroup(const CIpAddress& group);
  /// Leaves the group joined last. @return 0 when none was joined.
  int LeaveMulticastGroup();

  /// Allows sending to broadcast addresses.
  int EnableBroadcast();
  /// Refuses sending to broadcast addresses again.
  int DisableBroadcast();
  /// @param ttl receives the multicast time to live (hops).
  int GetTTL(int& ttl) const;
  /// @param ttl the multicast time to live in hops, 0 to 255.
  int SetTTL(int ttl);
  /// @param loopback receives 1 when the socket's multicast comes back to this host, else 0.
  int GetLoopback(int& loopback) const;
  /// @param loopback non-zero: the socket's multicast comes back to this host's members.
  int SetLoopback(int loopback);
  /// @param size receives the send buffer's size in bytes.
  int GetSendBufferSize(int& size) const;
  /// @param size the send buffer's size in bytes, as the system allows.
  int SetSendBufferSize(int size);
  /// @param size receives the receive buffer's size in bytes.
  int GetRecvBufferSize(int& size) const;
  /// @param size the receive buffer's size in bytes, as the system allows.
  int SetRecvBufferSize(int size);

  /// Sends one datagram, blocking while the system has no room.
  /// @param data the datagram's bytes.
  /// @param len its length in bytes; one the system cannot send as a datagram fails with
  ///   WSAEMSGSIZE.
  /// @param sent receives the bytes sent.
  /// @param to the destination.
  int Send(const void* data, unsigned long len, unsigned long& sent, const CIpAddress& to);
  /// Receives one datagram, blocking until one comes (or the socket is closed).
  /// @param buf where the datagram goes; written (the type is the original interface's).
  /// @param size the room in @p buf in bytes; a longer datagram is cut and fails with
  ///   WSAEMSGSIZE.
  /// @param received receives the datagram's length.
  /// @param from receives the sender's address and port.
  int Receive(const void* buf, unsigned long size, unsigned long& received, CIpAddress& from);
  /// Sends one datagram gathered from @p count buffers, as Send.
  int SendEx(WSABUF* bufs, unsigned long count, unsigned long& sent, const CIpAddress& to);
  /// Receives one datagram scattered into @p count buffers, as Receive.
  int ReceiveEx(WSABUF* bufs, unsigned long count, unsigned long& received, CIpAddress& from);

 protected:
  /// @cond KESTRUM_INTERNAL
  SOCKET m_hSocket;
  CIpAddress m_ipLocal;
  CIpAddress m_ipGroup;
  CIpAddress m_ipInterface;
  /// Holders of m_hSocket beside this one; null while this object is the only one.
  mutable long* m_plShareCount;
  /// @endcond
};
