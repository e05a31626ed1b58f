// A TCP client that runs its own thread: a non-blocking connect, a queue of whole buffers to
// send, one posted receive buffer at a time, application time-outs and requests, each step
// reported through a callback on that thread.
#pragma once

#include <deque>

#include "client/client_socket.h"
#include "tasks/timeout_heap.h"

/// A buffer of the send queue; the application's, not copied.
struct _SEND_ITEM {
  /// The buffer's first byte.
  void* pData;
  /// The buffer's length in bytes.
  unsigned long dwLength;  ///< never 0
};

/// A request waiting for the socket's thread. bAutoDelete: allocated by AsyncRequest and freed
/// after it ran; otherwise it lives on a SyncRequest caller's stack. nRan tells that caller
/// whether the request ran (1) or was dropped by Deinitialize (0).
struct _REQUEST_ITEM {
  /// First value handed to OnRequest.
  unsigned long dwParam1;
  /// Second value handed to OnRequest.
  unsigned long dwParam2;
  /// Third value handed to OnRequest.
  unsigned long dwParam3;
  /// Where OnRequest's result goes; may be null.
  unsigned long* pdwResult;
  /// Signalled once the result is stored (AsyncRequest); may be null.
  HANDLE hEvent;
  /// Non-zero: allocated by AsyncRequest and freed after it ran.
  int bAutoDelete;
  /// 1 once the request ran; 0 when Deinitialize dropped it.
  int nRan;
};

/// Threads: any thread may call the public operations; the socket's own thread (between
/// Initialize and Deinitialize) makes every transfer, network report, time-out and request, and
/// every callback except the OnSendAborted reports of Destroy, which the caller of Destroy makes.
/// Locks (recursive): m_csState guards the socket, the state, the I/O flags, both transfer
/// records and the send queue; m_csTimeout the heap and its clock; m_csRequest the request
/// list; m_csCallback the callback pointer, held during every report. Each step of the socket
/// thread's pass takes the callback lock first, then the step's own lock (state, time-out or
/// request), so a callback may call any operation of its own object; another thread takes one
/// lock at a time, or the callback lock first (an OnSendAborted report of Destroy). A callback
/// must not delete its own object, and an OnSendAborted report must not wait for the socket's
/// thread (SyncRequest).
/// Results of the socket operations: 0, -1 when refused in the present state, else the Windows
/// Sockets error number (10000 where it reads 0). Not copyable: the object owns a thread.
class KESTRUM_API CAsyncClientSocket : public CClientSocket {
 public:
  /// The connection's state: closed (no socket), created (a socket, no connection), connecting,
  /// connected.
  enum STATE { STATE_CLOSED = 0, STATE_CREATED = 1, STATE_CONNECTING = 2, STATE_CONNECTED = 3 };
  /// The bits of GetSocketIOState: a send is in progress (the queue is not empty), a receive is.
  enum { IO_SENDING = 1, IO_RECEIVING = 2 };

  /// Implemented by the application; data passed to a report is valid only during the call.
  class KESTRUM_API ICallback {
   public:
    /// The connect succeeded; the state is STATE_CONNECTED.
    virtual void OnConnectSuccessful() = 0;
    /// The connect failed; the state is back to STATE_CREATED. @param error the Winsock error.
    virtual void OnConnectFailed(int error) = 0;
    /// A queued buffer has been sent completely (just before OnSendSuccessfulEx).
    virtual void OnSendSuccessful() = 0;
    /// Sending failed; the send stays in progress and the queue as it was, so the next wake-up tries
    /// again. @param error the Winsock error.
    virtual void OnSendFailed(int error) = 0;
    /// The posted receive buffer is full; no receive is in progress any more.
    virtual void OnReceiveSuccessful() = 0;
    /// Receiving failed; the receive stays in progress. @param error the Winsock error.
    virtual void OnReceiveFailed(int error) = 0;
    /// The connection was closed without error; the state is unchanged (normally the application
    /// calls Destroy).
    virtual void OnShutdownSuccessful() = 0;
    /// The connection was closed with an error. @param error the Winsock error.
    virtual void OnShutdownFailed(int error) = 0;
    /// One receive placed bytes in the posted buffer.
    /// @param data where they start, inside the buffer given to Receive.
    /// @param length their count (0 when the peer closed).
    virtual void OnDataArrived(void* data, int length) = 0;
    /// One send took bytes from the buffer being sent.
    /// @param data where they start, inside the buffer given to Send.
    /// @param length their count.
    virtual void OnDataSended(void* data, int length) = 0;
    /// A time-out of RegisterTimeout is due; the three numbers it was registered with.
    virtual void OnTimeout(unsigned long first, unsigned long second, unsigned long third) = 0;
    /// A request of SyncRequest or AsyncRequest, with its three values. @return the request's result.
    virtual unsigned long OnRequest(unsigned long param1, unsigned long param2, unsigned long param3) = 0;
    /// The buffer has been sent whole and left the queue: the application may release it.
    virtual void OnSendSuccessfulEx(void* data, int length) = 0;
    /// The buffer was dropped by Destroy, unsent or partly sent.
    virtual void OnSendAborted(void* data, int length) = 0;

   protected:
    /// @cond KESTRUM_INTERNAL
    ~ICallback() = default;
    /// @endcond
  };

  CAsyncClientSocket();
  CAsyncClientSocket(const CAsyncClientSocket&) = delete;
  CAsyncClientSocket& operator=(const CAsyncClientSocket&) = delete;
  /// Destroy, then Deinitialize.
  ~CAsyncClientSocket() override;

  /// Starts the socket's thread; 1 or 0. A second call, before Deinitialize, is refused (0).
  int Initialize();
  /// Stops and joins the thread and releases what Initialize made; requests still queued are
  /// not run (SyncRequest returns 0 for them, AsyncRequest events are signalled). Does nothing
  /// on the socket's own thread, which cannot join itself. Does not close the socket.
  void Deinitialize();
  /// Sets the callback that every report goes to (null: reports are dropped); takes the callback
  /// lock, so it waits for a report in progress.
  void SetCallback(ICallback* callback);
  /// @return 1 when the calling thread is the socket's thread, else 0.
  int InProcessThread();
  /// @return the connection's state.
  STATE GetSocketState();
  /// @return the IO_SENDING and IO_RECEIVING bits now.
  int GetSocketIOState();

  /// Tears down a previous connection (its queued buffers reported as aborted), opens a socket.
  int Create() override;
  /// Closes the socket, drops every time-out, and reports each queued buffer as aborted, front
  /// first, on the calling thread after the state lock is released.
  void Destroy() override;

  using CClientSocket::Connect;
  using CClientSocket::Receive;
  using CClientSocket::Send;
  /// Starts a non-blocking connect; the outcome comes as OnConnectSuccessful or OnConnectFailed.
  virtual int Connect(unsigned long address, unsigned short port);
  /// Queues the buffer (not copied); it comes back through OnSendSuccessfulEx or OnSendAborted.
  virtual int Send(void* data, unsigned long length);
  /// Posts the one receive buffer; OnDataArrived for each piece, OnReceiveSuccessful when full.
  virtual int Receive(void* buffer, unsigned long length);

  /// OnTimeout(first, second, third) after delay milliseconds (at most 2^31 - 1; longer delays
  /// are capped), up to one tick step late (CTimeoutClock::kTickStepMs: 10 ms on Windows, 1 ms on
  /// POSIX), the least the thread waits for a time-out nearly due. Without Initialize, nothing.
  virtual void RegisterTimeout(unsigned long delay, unsigned long first, unsigned long second,
                               unsigned long third);
  /// Removes every time-out whose first (and second) number match; none of them is reported
  /// after this returns.
  virtual void UnregisterTimeout(unsigned long first, unsigned long second);
  /// Removes every time-out whose first number matches; none of them is reported after this
  /// returns.
  virtual void UnregisterTimeout(unsigned long first);
  /// OnRequest on the socket's thread (directly when called there), waiting for it; 1 when it
  /// ran, 0 without a thread or when Deinitialize dropped it.
  virtual int SyncRequest(unsigned long param1, unsigned long param2, unsigned long param3,
                          unsigned long* result);
  /// The same without waiting; event (if any) is signalled once the result is stored. 1 when
  /// queued or run, 0 without a thread or memory.
  virtual int AsyncRequest(unsigned long param1, unsigned long param2, unsigned long param3,
                           unsigned long* result, void* event);
  /// Buffers in the send queue, the one being sent included.
  virtual int GetSendQueueCount();

 protected:
  /// @cond KESTRUM_INTERNAL
  virtual DWORD ThreadProc();
  static DWORD WINAPI ThreadProc(LPVOID self);

  /// Socket's thread, state lock held.
  void TrySend();
  void TryReceive();

  void OnConnectSuccessful();
  void OnConnectFailed(int error);
  void OnSendSuccessful();
  void OnSendFailed(int error);
  void OnReceiveSuccessful();
  void OnReceiveFailed(int error);
  void OnShutdownSuccessful();
  void OnShutdownFailed(int error);
  void OnDataArrived(void* data, int length);
  void OnDataSended(void* data, int length);
  void OnTimeout(unsigned long first, unsigned long second, unsigned long third);
  unsigned long OnRequest(unsigned long param1, unsigned long param2, unsigned long param3);
  void OnSendSuccessfulEx(void* data, int length);
  void OnSendAborted(void* data, int length);

  void* m_pSendData;
  unsigned long m_dwSendLength;
  unsigned long m_dwSendOffset;
  void* m_pRecvData;
  unsigned long m_dwRecvLength;
  unsigned long m_dwRecvOffset;
  STATE m_eState;
  int m_nIOState;
  ICallback* m_pCallback;
  CRITICAL_SECTION m_csCallback;
  HANDLE m_hThread;
  HANDLE m_hNetworkEvent;
  HANDLE m_hWakeEvent;
  LONG m_bRunning;
  CRITICAL_SECTION m_csState;
  CTimeoutHeap* m_pTimeoutHeap;
  CRITICAL_SECTION m_csTimeout;
  std::deque<_REQUEST_ITEM*>* m_pRequestList;
  std::deque<_SEND_ITEM>* m_pSendQueue;
  DWORD m_dwThreadId;
  CRITICAL_SECTION m_csRequest;

  /// @endcond
 private:
  /// @cond KESTRUM_INTERNAL
  /// Binds the network event to the socket for `events`; 0 or the error number.
  int SelectEvents(long events);
  /// Socket's thread: runs one step of a pass under the callback lock and `lock`; the three steps.
  template <typename Body>
  auto Step(CRITICAL_SECTION& lock, Body body) -> decltype(body());
  void RunRequests();
  void HandleNetworkEvents();
  DWORD FireTimeouts();

  /// Counts socket lifetimes (Destroy), so that a pass stops when a report changed the socket.
  /// State lock.
  DWORD m_dwGeneration;
  /// A receive posted and not yet tried: the thread's next network step tries it without a read
  /// notification. State lock.
  bool m_bReceiveUntried;
  /// A read notification came while no receive was posted: it is not given again, so the next
  /// Receive tries at once instead of waiting for one. State lock.
  bool m_bReadUnclaimed;
  /// The time of the heap's due times, from Initialize on; time-out lock.
  CTimeoutClock m_TimeoutClock;
  /// @endcond
};
