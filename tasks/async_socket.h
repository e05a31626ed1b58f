// Overlapped IPv4 sockets whose completions a task queue dispatches.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"
#include "tasks/task_overlapped.h"

class CConnectQueue;

// A socket handle that starts overlapped operations. The wrappers know nothing of tasks: a task
// attaches GetIOHandle() to its queue, and each operation carries a CIOOverlapped of it.
// Results: 0, or the Winsock error (10000 when the system reports none); 997 means started and
// pending. After 0 or 997 exactly one completion reaches the task queue; after anything else
// none, and the record's reference taken for it has been released.
//
// Threads: any; the object takes no lock (several operations may be pending at once, each with
// its own record). Closing it while another thread starts an operation is the caller's matter.
class KESTRUM_API CAsyncSocket {
 public:
  CAsyncSocket();
  virtual ~CAsyncSocket();
  // The object owns its socket: a copy would close it twice.
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // Closes any socket held, then makes an overlapped IPv4 socket of the type.
  int Create(int type);
  void Destroy();
  // Adopts a socket; one held before is not closed.
  void Attach(unsigned int socket);
  // Hands the socket over and holds none; the socket stays open.
  unsigned int Detach();
  void* GetIOHandle() const;
  // A failed bind closes the socket.
  int Bind(unsigned long address, unsigned short port);
  int SetReuseAddr(int value);
  int SetSendBufferSize(int size);
  int SetRecvBufferSize(int size);

 protected:
  int GetErrorNo();
  int SetOption(int level, int name, int value);

  SOCKET m_hSocket;
};

// A TCP socket: accept, connect (through the system's extension, or the process's connect
// queue where the system lacks it), send and receive.
class KESTRUM_API CAsyncTCPSocket : public CAsyncSocket {
 public:
  CAsyncTCPSocket();
  ~CAsyncTCPSocket() override;

  int Create();
  int Listen(int backlog);
  // acceptSocket: created, not bound. The buffer holds receiveLength plus both address lengths,
  // each at least sizeof(sockaddr_in) + 16. The bytes received arrive in m_dwBytes.
  int AcceptEx(CAsyncSocket* acceptSocket, void* buffer, unsigned long receiveLength,
               unsigned long localAddressLength, unsigned long remoteAddressLength, CIOOverlapped* overlapped);
  // The socket must be bound first. 10004 when neither the extension nor a connect queue exists.
  int ConnectEx(unsigned long address, unsigned short port, CIOOverlapped* overlapped);
  int Send(WSABUF* buffers, unsigned long count, unsigned long* sent, CIOOverlapped* overlapped);
  int Receive(WSABUF* buffers, unsigned long count, unsigned long* received, CIOOverlapped* overlapped);
  int SetNoDelay(int value);
  int SetKeepAlive(int value);
  // Shuts the sending direction down.
  int Shutdown();

  // Prepares connecting for the process: 1 when the extension exists or the connect queue runs.
  // A second call keeps the queue that runs. Called by one thread while no connect runs.
  static int InitConnectEx();
  // Deletes the connect queue: connects still pending are dropped (their records released,
  // nothing posted).
  static void DoneConnectEx();

  static CConnectQueue* m_pConnectQueue;
};

// A UDP socket with multicast options.
class KESTRUM_API CAsyncUDPSocket : public CAsyncSocket {
 public:
  CAsyncUDPSocket();
  ~CAsyncUDPSocket() override;

  int Create();
  // Adds the membership, then sets the sending interface; both addresses are kept only when
  // both succeed.
  int JoinMulticastGroup(unsigned long group, unsigned long interfaceAddress);
  // Drops the membership kept by the last join; the pair stays kept.
  int LeaveMulticastGroup();
  // Always enables broadcast; the argument is not used.
  int EnableBroadcast(int enable);
  int SetLoopback(int value);
  int SetTTL(int ttl);
  int SendTo(WSABUF* buffers, unsigned long count, unsigned long* sent, unsigned long address,
             unsigned short port, CIOOverlapped* overlapped);
  // from and fromLength must stay valid until the completion, which fills them.
  int ReceiveFrom(WSABUF* buffers, unsigned long count, unsigned long* received, sockaddr* from,
                  int* fromLength, CIOOverlapped* overlapped);

 protected:
  DWORD m_dwGroupAddress;      // network order, after a successful join
  DWORD m_dwInterfaceAddress;  // network order, after a successful join
};
