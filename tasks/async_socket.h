/// @file
/// Overlapped IPv4 sockets whose completions a task queue dispatches.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"
#include "tasks/task_overlapped.h"

class CConnectQueue;

/// A socket handle that starts overlapped operations. The wrappers know nothing of tasks: a task
/// attaches GetIOHandle() to its queue, and each operation carries a CIOOverlapped of it.
/// Results: 0, or the Winsock error (10000 when the system reports none); 997 means started and
/// pending. After 0 or 997 exactly one completion reaches the task queue; after anything else
/// none, and the record's reference taken for it has been released.
///
/// Threads: any; the object takes no lock (several operations may be pending at once, each with
/// its own record). Closing it while another thread starts an operation is the caller's matter.
class KESTRUM_API CAsyncSocket {
 public:
  CAsyncSocket();
  virtual ~CAsyncSocket();
  /// The object owns its socket: a copy would close it twice.
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  /// Closes any socket held, then makes an overlapped IPv4 socket of the type.
  int Create(int type);
  /// Closes the socket; operations still pending complete with 995 (operation aborted).
  void Destroy();
  /// Adopts a socket; one held before is not closed.
  void Attach(unsigned int socket);
  /// Hands the socket over and holds none; the socket stays open.
  unsigned int Detach();
  /// @return the socket as a handle, to attach to a task with CTask::AttachIOHandle.
  void* GetIOHandle() const;
  /// Binds the socket; a failed bind closes it.
  /// @param address the local IPv4 address, network order (0: any).
  /// @param port the local port, host order (0: any free port).
  /// @return 0 or the Winsock error.
  int Bind(unsigned long address, unsigned short port);
  /// Sets SO_REUSEADDR (non-zero: on). @return 0 or the Winsock error.
  int SetReuseAddr(int value);
  /// Sets the send buffer's size in bytes. @return 0 or the Winsock error.
  int SetSendBufferSize(int size);
  /// Sets the receive buffer's size in bytes. @return 0 or the Winsock error.
  int SetRecvBufferSize(int size);

 protected:
  /// @cond KESTRUM_INTERNAL
  int GetErrorNo();
  int SetOption(int level, int name, int value);

  SOCKET m_hSocket;
  /// @endcond
};

/// A TCP socket: accept, connect (through the system's extension, or the process's connect
/// queue where the system lacks it), send and receive.
class KESTRUM_API CAsyncTCPSocket : public CAsyncSocket {
 public:
  CAsyncTCPSocket();
  ~CAsyncTCPSocket() override;

  /// Closes any socket held, then makes an overlapped TCP socket. @return 0 or the Winsock error.
  int Create();
  /// Listens for connections. @param backlog the queue of pending connections. @return 0 or the
  /// Winsock error.
  int Listen(int backlog);
  /// acceptSocket: created, not bound. The buffer holds receiveLength plus both address lengths,
  /// each at least sizeof(sockaddr_in) + 16. The bytes received arrive in m_dwBytes.
  int AcceptEx(CAsyncSocket* acceptSocket, void* buffer, unsigned long receiveLength,
               unsigned long localAddressLength, unsigned long remoteAddressLength, CIOOverlapped* overlapped);
  /// The socket must be bound first. 10004 when neither the extension nor a connect queue exists.
  int ConnectEx(unsigned long address, unsigned short port, CIOOverlapped* overlapped);
  /// Starts an overlapped send of the buffers' bytes; they must stay valid until the completion.
  /// @param buffers the buffers, sent in order; @param count their number.
  /// @param sent receives the bytes sent when the send finished at once; may be null.
  /// @param overlapped the task's record; the bytes and the Win32 error arrive in it.
  /// @return 0 or 997 (pending): one completion follows; another error: none.
  int Send(WSABUF* buffers, unsigned long count, unsigned long* sent, CIOOverlapped* overlapped);
  /// Starts an overlapped receive into the buffers; they must stay valid until the completion, which
  /// comes with at least one byte, or with 0 once the peer closed.
  /// @param buffers the buffers, filled in order; @param count their number.
  /// @param received receives the bytes when the receive finished at once; may be null.
  /// @param overlapped the task's record; the bytes and the Win32 error arrive in it.
  /// @return 0 or 997 (pending): one completion follows; another error: none.
  int Receive(WSABUF* buffers, unsigned long count, unsigned long* received, CIOOverlapped* overlapped);
  /// Sets TCP_NODELAY (non-zero: send at once). @return 0 or the Winsock error.
  int SetNoDelay(int value);
  /// Sets SO_KEEPALIVE (non-zero: on). @return 0 or the Winsock error.
  int SetKeepAlive(int value);
  /// Shuts the sending direction down.
  int Shutdown();

  /// Prepares connecting for the process: 1 when the extension exists or the connect queue runs.
  /// A second call keeps the queue that runs. Called by one thread while no connect runs.
  static int InitConnectEx();
  /// Deletes the connect queue: connects still pending are dropped (their records released,
  /// nothing posted).
  static void DoneConnectEx();

  /// The process's connect queue, between InitConnectEx and DoneConnectEx; null where the system's
  /// extension is used.
  static CConnectQueue* m_pConnectQueue;
};

/// A UDP socket with multicast options.
class KESTRUM_API CAsyncUDPSocket : public CAsyncSocket {
 public:
  CAsyncUDPSocket();
  ~CAsyncUDPSocket() override;

  /// Closes any socket held, then makes an overlapped UDP socket. @return 0 or the Winsock error.
  int Create();
  /// Adds the membership, then sets the sending interface; both addresses are kept only when
  /// both succeed.
  int JoinMulticastGroup(unsigned long group, unsigned long interfaceAddress);
  /// Drops the membership kept by the last join; the pair stays kept.
  int LeaveMulticastGroup();
  /// Always enables broadcast; the argument is not used.
  int EnableBroadcast(int enable);
  /// Sets IP_MULTICAST_LOOP (non-zero: this host's members get the socket's multicast). @return 0
  /// or the Winsock error.
  int SetLoopback(int value);
  /// Sets the multicast time to live, 0 to 255 hops. @return 0 or the Winsock error.
  int SetTTL(int ttl);
  /// Starts an overlapped send of one datagram gathered from the buffers; they must stay valid until
  /// the completion.
  /// @param buffers the buffers; @param count their number.
  /// @param sent receives the bytes sent when the send finished at once; may be null.
  /// @param address the destination's IPv4 address, network order.
  /// @param port the destination's port, host order.
  /// @param overlapped the task's record; the bytes and the Win32 error arrive in it.
  /// @return 0 or 997 (pending): one completion follows; another error: none.
  int SendTo(WSABUF* buffers, unsigned long count, unsigned long* sent, unsigned long address,
             unsigned short port, CIOOverlapped* overlapped);
  /// from and fromLength must stay valid until the completion, which fills them.
  /// @param buffers the buffers for one datagram; a longer datagram completes with 234 (more data).
  /// @param count their number.
  /// @param received receives the bytes when the receive finished at once; may be null.
  /// @param from receives the sender's address; @param fromLength its room in bytes, then its length.
  /// @param overlapped the task's record; the bytes and the Win32 error arrive in it.
  /// @return 0 or 997 (pending): one completion follows; another error: none.
  int ReceiveFrom(WSABUF* buffers, unsigned long count, unsigned long* received, sockaddr* from,
                  int* fromLength, CIOOverlapped* overlapped);

 protected:
  /// @cond KESTRUM_INTERNAL
  DWORD m_dwGroupAddress;      ///< network order, after a successful join
  DWORD m_dwInterfaceAddress;  ///< network order, after a successful join
  /// @endcond
};
