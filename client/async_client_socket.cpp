#include "client/async_client_socket.h"

#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped_lock.h"
#include "tasks/timeout_heap.h"

using kestrum::CScopedLock;

namespace {

constexpr unsigned long kMaximumDelayMs = 0x7FFFFFFFul;

int Clamp(unsigned long length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

int ErrorNumber(int error) { return error == 0 ? WSABASEERR : error; }

DWORD LoadThreadId(const DWORD* id) { return __atomic_load_n(id, __ATOMIC_ACQUIRE); }

}  // namespace

CAsyncClientSocket::CAsyncClientSocket()
    : m_pSendData(nullptr), m_dwSendLength(0), m_dwSendOffset(0), m_pRecvData(nullptr), m_dwRecvLength(0),
      m_dwRecvOffset(0), m_eState(STATE_CLOSED), m_nIOState(0), m_pCallback(nullptr), m_hThread(nullptr),
      m_hNetworkEvent(nullptr), m_hWakeEvent(nullptr), m_bRunning(0), m_pTimeoutHeap(nullptr),
      m_pRequestList(nullptr), m_pSendQueue(nullptr), m_dwThreadId(0), m_dwGeneration(0), m_bReceiveUntried(false),
      m_bReadUnclaimed(false) {
  InitializeCriticalSection(&m_csCallback);
  InitializeCriticalSection(&m_csState);
  InitializeCriticalSection(&m_csTimeout);
  InitializeCriticalSection(&m_csRequest);
}

CAsyncClientSocket::~CAsyncClientSocket() {
  CAsyncClientSocket::Destroy();
  CAsyncClientSocket::Deinitialize();
  DeleteCriticalSection(&m_csRequest);
  DeleteCriticalSection(&m_csTimeout);
  DeleteCriticalSection(&m_csState);
  DeleteCriticalSection(&m_csCallback);
}

// ---- Set-up and tear-down --------------------------------------------------------------------

int CAsyncClientSocket::Initialize() {
  // Refused while a thread runs or a previous start is not yet undone: a second thread would
  // be lost, and so would what the first start made.
  if (m_hThread != nullptr || m_pTimeoutHeap != nullptr || m_hWakeEvent != nullptr) return 0;
  int heapMade = 0;
  CTimeoutHeap* heap = new (std::nothrow) CTimeoutHeap();
  if (heap != nullptr) heapMade = heap->Create(1024, 0x7fffffff, 1024);
  {
    CScopedLock lock(m_csTimeout);
    m_pTimeoutHeap = heap;
    m_TimeoutClock.Start(heap);
  }
  {
    CScopedLock lock(m_csRequest);
    m_pRequestList = new (std::nothrow) std::deque<_REQUEST_ITEM*>();
  }
  {
    CScopedLock lock(m_csState);
    m_pSendQueue = new (std::nothrow) std::deque<_SEND_ITEM>();
    m_hNetworkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  m_hWakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!heapMade || m_pRequestList == nullptr || m_pSendQueue == nullptr || m_hNetworkEvent == nullptr ||
      m_hWakeEvent == nullptr) {
    return 0;  // what was made stays for Deinitialize
  }
  InterlockedExchange(&m_bRunning, 1);
  DWORD id = 0;
  m_hThread = CreateThread(nullptr, 0, &CAsyncClientSocket::ThreadProc, this, 0, &id);
  if (m_hThread == nullptr) {
    InterlockedExchange(&m_bRunning, 0);
    return 0;
  }
  // The thread may already compare its id; it reads it only after this store is published.
  __atomic_store_n(&m_dwThreadId, id, __ATOMIC_RELEASE);
  return 1;
}

void CAsyncClientSocket::Deinitialize() {
  if (InProcessThread()) return;  // a thread cannot join itself
  if (m_hThread != nullptr) {
    InterlockedExchange(&m_bRunning, 0);
    SetEvent(m_hWakeEvent);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    __atomic_store_n(&m_dwThreadId, 0, __ATOMIC_RELEASE);
  }
  // Requests still queued were not run: release their waiters. A record is finished with
  // before its event is signalled, since a SyncRequest caller's stack may go at once.
  {
    CScopedLock lock(m_csRequest);
    if (m_pRequestList != nullptr) {
      for (_REQUEST_ITEM* item : *m_pRequestList) {
        const HANDLE event = item->hEvent;
        item->nRan = 0;
        if (item->bAutoDelete) delete item;
        if (event != nullptr) SetEvent(event);
      }
      delete m_pRequestList;
      m_pRequestList = nullptr;
    }
  }
  {
    CScopedLock lock(m_csTimeout);
    m_TimeoutClock.Start(nullptr);
    delete m_pTimeoutHeap;
    m_pTimeoutHeap = nullptr;
  }
  {
    CScopedLock lock(m_csState);
    delete m_pSendQueue;  // buffers still queued go without a report (Destroy reports them)
    m_pSendQueue = nullptr;
    if (m_hNetworkEvent != nullptr) {
      // The socket stays open: it must no longer signal an event that is about to close.
      if (m_hSocket != INVALID_SOCKET) WSAEventSelect(m_hSocket, nullptr, 0);
      CloseHandle(m_hNetworkEvent);
      m_hNetworkEvent = nullptr;
    }
  }
  // Every user of the wake event signals it under the time-out or request lock, after finding
  // the heap or the list there, and both are gone now.
  if (m_hWakeEvent != nullptr) {
    CloseHandle(m_hWakeEvent);
    m_hWakeEvent = nullptr;
  }
}

void CAsyncClientSocket::SetCallback(ICallback* callback) {
  CScopedLock lock(m_csCallback);
  m_pCallback = callback;
}

int CAsyncClientSocket::InProcessThread() {
  const DWORD id = LoadThreadId(&m_dwThreadId);
  return id != 0 && id == GetCurrentThreadId() ? 1 : 0;
}

CAsyncClientSocket::STATE CAsyncClientSocket::GetSocketState() {
  CScopedLock lock(m_csState);
  return m_eState;
}

int CAsyncClientSocket::GetSocketIOState() {
  CScopedLock lock(m_csState);
  return m_nIOState;
}

int CAsyncClientSocket::GetSendQueueCount() {
  CScopedLock lock(m_csState);
  return m_pSendQueue == nullptr ? 0 : static_cast<int>(m_pSendQueue->size());
}

// ---- Socket operations -----------------------------------------------------------------------

int CAsyncClientSocket::Create() {
  const int result = CClientSocket::Create();
  if (result != 0) {
    Destroy();
    return result;
  }
  CScopedLock lock(m_csState);
  m_eState = STATE_CREATED;
  return 0;
}

void CAsyncClientSocket::Destroy() {
  {
    CScopedLock lock(m_csTimeout);
    if (m_pTimeoutHeap != nullptr) m_pTimeoutHeap->DeleteAll();
  }
  std::vector<_SEND_ITEM> aborted;
  {
    CScopedLock lock(m_csState);
    CClientSocket::Destroy();
    m_pSendData = m_pRecvData = nullptr;
    m_dwSendLength = m_dwSendOffset = m_dwRecvLength = m_dwRecvOffset = 0;
    m_nIOState = 0;
    m_bReceiveUntried = false;
    m_bReadUnclaimed = false;
    if (m_pSendQueue != nullptr) {
      aborted.assign(m_pSendQueue->begin(), m_pSendQueue->end());
      m_pSendQueue->clear();
    }
    m_eState = STATE_CLOSED;
    ++m_dwGeneration;
    if (m_hNetworkEvent != nullptr) ResetEvent(m_hNetworkEvent);
  }
  for (const _SEND_ITEM& item : aborted) OnSendAborted(item.pData, Clamp(item.dwLength));
}

int CAsyncClientSocket::SelectEvents(long events) {
  return WSAEventSelect(m_hSocket, m_hNetworkEvent, events) == 0 ? 0 : GetErrorNo();
}

int CAsyncClientSocket::Connect(unsigned long address, unsigned short port) {
  CScopedLock lock(m_csState);
  if (m_eState != STATE_CREATED || m_hNetworkEvent == nullptr) return -1;
  m_eState = STATE_CONNECTING;
  // Selected once for the socket's life: a transfer that starts or ends changes no selection.
  // A notification with no transfer to take it is passed over; a send that starts later makes its
  // first attempt at once, and so does a receive whose read notification was passed over, since
  // that notification is not given again.
  const int selected = SelectEvents(FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
  if (selected != 0) {
    m_eState = STATE_CREATED;
    return selected;
  }
  sockaddr_in name = {};
  name.sin_family = AF_INET;
  name.sin_port = htons(port);
  name.sin_addr.s_addr = static_cast<uint32_t>(address);
  if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0) return 0;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  m_eState = STATE_CREATED;
  return ErrorNumber(error);
}

int CAsyncClientSocket::Send(void* data, unsigned long length) {
  CScopedLock lock(m_csState);
  if (m_eState != STATE_CONNECTED || length == 0 || m_pSendQueue == nullptr || m_hNetworkEvent == nullptr) {
    return -1;
  }
  try {
    m_pSendQueue->push_back({data, length});
  } catch (const std::bad_alloc&) {
    return WSAENOBUFS;
  }
  if (m_nIOState & IO_SENDING) return 0;
  m_pSendData = data;
  m_dwSendLength = length;
  m_dwSendOffset = 0;
  m_nIOState |= IO_SENDING;
  SetEvent(m_hNetworkEvent);  // the thread tries the first send at once
  return 0;
}

int CAsyncClientSocket::Receive(void* buffer, unsigned long length) {
  CScopedLock lock(m_csState);
  if (m_eState != STATE_CONNECTED || (m_nIOState & IO_RECEIVING) || length == 0 || m_hNetworkEvent == nullptr) {
    return -1;
  }
  m_pRecvData = buffer;
  m_dwRecvLength = length;
  m_dwRecvOffset = 0;
  m_nIOState |= IO_RECEIVING;
  // Otherwise the first read notification comes from the network.
  if (m_bReadUnclaimed) {
    m_bReadUnclaimed = false;
    m_bReceiveUntried = true;
    SetEvent(m_hNetworkEvent);  // the thread tries the first recv at once
  }
  return 0;
}

void CAsyncClientSocket::TrySend() {
  const DWORD generation = m_dwGeneration;
  while ((m_nIOState & IO_SENDING) && m_dwSendOffset < m_dwSendLength) {
    char* const part = static_cast<char*>(m_pSendData) + m_dwSendOffset;
    const int sent = send(m_hSocket, part, Clamp(m_dwSendLength - m_dwSendOffset), 0);
    if (sent == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      // Would block: the failure re-enables FD_WRITE, which continues the buffer.
      if (error != WSAEWOULDBLOCK) OnSendFailed(ErrorNumber(error));
      return;
    }
    m_dwSendOffset += static_cast<unsigned long>(sent);
    OnDataSended(part, sent);
    if (generation != m_dwGeneration) return;  // destroyed under the report
    // A part sent: try the rest at once. Only a send that would block re-enables FD_WRITE, so
    // waiting for one after a partial send could wait for ever.
    if (m_dwSendOffset < m_dwSendLength) continue;

    // The buffer is done: it leaves the queue before it is reported, so that a report that
    // destroys the socket or sends again finds the queue as it is.
    const _SEND_ITEM done = m_pSendQueue->front();
    m_pSendQueue->pop_front();
    if (m_pSendQueue->empty()) {
      m_pSendData = nullptr;
      m_dwSendLength = m_dwSendOffset = 0;
      m_nIOState &= ~IO_SENDING;
    } else {
      m_pSendData = m_pSendQueue->front().pData;
      m_dwSendLength = m_pSendQueue->front().dwLength;
      m_dwSendOffset = 0;
    }
    // The buffer is out of the queue: it is handed back even when the first report destroyed
    // the socket, since no one else will report it.
    OnSendSuccessful();
    OnSendSuccessfulEx(done.pData, Clamp(done.dwLength));
    if (generation != m_dwGeneration) return;
  }
}

void CAsyncClientSocket::TryReceive() {
  if (!(m_nIOState & IO_RECEIVING) || m_dwRecvOffset >= m_dwRecvLength) return;
  const DWORD generation = m_dwGeneration;
  char* const part = static_cast<char*>(m_pRecvData) + m_dwRecvOffset;
  const int received = recv(m_hSocket, part, Clamp(m_dwRecvLength - m_dwRecvOffset), 0);
  if (received == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) OnReceiveFailed(ErrorNumber(error));
    return;
  }
  m_dwRecvOffset += static_cast<unsigned long>(received);
  const bool full = m_dwRecvOffset >= m_dwRecvLength;
  OnDataArrived(part, received);
  if (!full || generation != m_dwGeneration) return;
  m_pRecvData = nullptr;
  m_dwRecvLength = m_dwRecvOffset = 0;
  m_nIOState &= ~IO_RECEIVING;
  OnReceiveSuccessful();
}

// ---- The socket's thread ---------------------------------------------------------------------

// Each step of a pass takes the callback lock before its own: a report then holds the two in
// the order of every other thread that nests them (a report of Destroy on its caller's thread).
template <typename Body>
auto CAsyncClientSocket::Step(CRITICAL_SECTION& lock, Body body) -> decltype(body()) {
  CScopedLock callback(m_csCallback), own(lock);
  return body();
}

DWORD WINAPI CAsyncClientSocket::ThreadProc(LPVOID self) {
  return static_cast<CAsyncClientSocket*>(self)->ThreadProc();
}

DWORD CAsyncClientSocket::ThreadProc() {
  const HANDLE handles[2] = {m_hWakeEvent, m_hNetworkEvent};
  DWORD wait = INFINITE;  // no time-out pending: registering one wakes the thread
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, wait);
    // The lowest signalled index wins: when the network event ended the wait, the wake event
    // was not signalled, and a later signal keeps for the next pass.
    const bool wake = woken == WAIT_OBJECT_0 ||
                      (woken != WAIT_OBJECT_0 + 1 && WaitForSingleObject(m_hWakeEvent, 0) == WAIT_OBJECT_0);
    if (wake) {
      ResetEvent(m_hWakeEvent);
      if (InterlockedCompareExchange(&m_bRunning, 0, 0) == 0) return 0;
      Step(m_csRequest, [this] { RunRequests(); });
    }
    if (woken == WAIT_OBJECT_0 + 1 || WaitForSingleObject(m_hNetworkEvent, 0) == WAIT_OBJECT_0) {
      ResetEvent(m_hNetworkEvent);
      Step(m_csState, [this] { HandleNetworkEvents(); });
    }
    wait = Step(m_csTimeout, [this] { return FireTimeouts(); });
  }
}

void CAsyncClientSocket::RunRequests() {
  CScopedLock lock(m_csRequest);
  if (m_pRequestList == nullptr) return;
  // A request may queue another from inside OnRequest (it then runs directly), never here.
  while (!m_pRequestList->empty()) {
    _REQUEST_ITEM* item = m_pRequestList->front();
    m_pRequestList->pop_front();
    const unsigned long result = OnRequest(item->dwParam1, item->dwParam2, item->dwParam3);
    if (item->pdwResult != nullptr) *item->pdwResult = result;
    item->nRan = 1;
    const HANDLE event = item->hEvent;
    if (item->bAutoDelete) delete item;
    if (event != nullptr) SetEvent(event);
  }
}

void CAsyncClientSocket::HandleNetworkEvents() {
  CScopedLock lock(m_csState);
  if (m_hSocket == INVALID_SOCKET) return;
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(m_hSocket, nullptr, &events) != 0) return;
  const long happened = events.lNetworkEvents;
  const DWORD generation = m_dwGeneration;
  if ((happened & FD_CONNECT) && m_eState == STATE_CONNECTING) {
    const int error = events.iErrorCode[FD_CONNECT_BIT];
    if (error != 0) {
      m_eState = STATE_CREATED;
      OnConnectFailed(error);
    } else {
      m_eState = STATE_CONNECTED;
      OnConnectSuccessful();
    }
    if (generation != m_dwGeneration) return;
  }
  const bool readable = (happened & FD_READ) || m_bReceiveUntried;
  m_bReceiveUntried = false;
  const bool receiving = m_eState == STATE_CONNECTED && (m_nIOState & IO_RECEIVING);
  if ((happened & FD_READ) && !receiving) m_bReadUnclaimed = true;
  if (readable && receiving) {
    const int error = (happened & FD_READ) ? events.iErrorCode[FD_READ_BIT] : 0;
    if (error != 0) OnReceiveFailed(error);
    else TryReceive();
    if (generation != m_dwGeneration) return;
  }
  if (happened & FD_CLOSE) {
    const int error = events.iErrorCode[FD_CLOSE_BIT];
    if (error != 0) OnShutdownFailed(error);
    else OnShutdownSuccessful();
    if (generation != m_dwGeneration) return;
  }
  const int writeError = events.iErrorCode[FD_WRITE_BIT];
  if ((happened & FD_WRITE) && writeError != 0 && m_eState == STATE_CONNECTED && (m_nIOState & IO_SENDING)) {
    OnSendFailed(writeError);
  } else if (m_eState == STATE_CONNECTED) {
    TrySend();
  }
}

// ---- Time-outs -------------------------------------------------------------------------------

void CAsyncClientSocket::RegisterTimeout(unsigned long delay, unsigned long first, unsigned long second,
                                         unsigned long third) {
  CScopedLock lock(m_csTimeout);
  if (m_pTimeoutHeap == nullptr) return;
  if (delay > kMaximumDelayMs) delay = kMaximumDelayMs;
  m_pTimeoutHeap->Insert(static_cast<unsigned long>(m_TimeoutClock.Now() + delay), first, second, third);
  SetEvent(m_hWakeEvent);  // the thread recomputes its wait
}

void CAsyncClientSocket::UnregisterTimeout(unsigned long first, unsigned long second) {
  CScopedLock lock(m_csTimeout);
  if (m_pTimeoutHeap == nullptr) return;
  while (m_pTimeoutHeap->Delete(first, second)) {
  }
}

void CAsyncClientSocket::UnregisterTimeout(unsigned long first) {
  CScopedLock lock(m_csTimeout);
  if (m_pTimeoutHeap == nullptr) return;
  while (m_pTimeoutHeap->Delete(first)) {
  }
}

DWORD CAsyncClientSocket::FireTimeouts() {
  CScopedLock lock(m_csTimeout);
  while (m_pTimeoutHeap != nullptr && InterlockedCompareExchange(&m_bRunning, 0, 0) != 0 &&
         m_pTimeoutHeap->GetCount() > 0) {
    unsigned long due = 0, first = 0, second = 0, third = 0;
    const ULONGLONG now = m_TimeoutClock.Now();
    m_pTimeoutHeap->PeekMin(&due, nullptr, nullptr, nullptr);
    if (due > now) return static_cast<DWORD>(CTimeoutClock::WaitFor(due - now));
    m_pTimeoutHeap->ExtractMin(&due, &first, &second, &third);
    OnTimeout(first, second, third);
  }
  return INFINITE;
}

// ---- Requests --------------------------------------------------------------------------------

int CAsyncClientSocket::SyncRequest(unsigned long param1, unsigned long param2, unsigned long param3,
                                    unsigned long* result) {
  if (InProcessThread()) {
    const unsigned long value = OnRequest(param1, param2, param3);
    if (result != nullptr) *result = value;
    return 1;
  }
  _REQUEST_ITEM item = {param1, param2, param3, result, nullptr, 0, 0};
  {
    CScopedLock lock(m_csRequest);
    if (m_pRequestList == nullptr || LoadThreadId(&m_dwThreadId) == 0) return 0;
    item.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (item.hEvent == nullptr) return 0;
    try {
      m_pRequestList->push_back(&item);
    } catch (const std::bad_alloc&) {
      CloseHandle(item.hEvent);
      return 0;
    }
    SetEvent(m_hWakeEvent);
  }
  WaitForSingleObject(item.hEvent, INFINITE);
  CloseHandle(item.hEvent);
  return item.nRan;
}

int CAsyncClientSocket::AsyncRequest(unsigned long param1, unsigned long param2, unsigned long param3,
                                     unsigned long* result, void* event) {
  if (InProcessThread()) {
    const unsigned long value = OnRequest(param1, param2, param3);
    if (result != nullptr) *result = value;
    if (event != nullptr) SetEvent(event);
    return 1;
  }
  CScopedLock lock(m_csRequest);
  if (m_pRequestList == nullptr || LoadThreadId(&m_dwThreadId) == 0) return 0;
  _REQUEST_ITEM* item = new (std::nothrow) _REQUEST_ITEM{param1, param2, param3, result, event, 1, 0};
  if (item == nullptr) return 0;
  try {
    m_pRequestList->push_back(item);
  } catch (const std::bad_alloc&) {
    delete item;
    return 0;
  }
  SetEvent(m_hWakeEvent);
  return 1;
}

// ---- Reports ---------------------------------------------------------------------------------

#define KESTRUM_REPORT(call)         \
  do {                               \
    CScopedLock lock(m_csCallback);       \
    if (m_pCallback != nullptr) {    \
      m_pCallback->call;             \
    }                                \
  } while (0)

void CAsyncClientSocket::OnConnectSuccessful() { KESTRUM_REPORT(OnConnectSuccessful()); }
void CAsyncClientSocket::OnConnectFailed(int error) { KESTRUM_REPORT(OnConnectFailed(error)); }
void CAsyncClientSocket::OnSendSuccessful() { KESTRUM_REPORT(OnSendSuccessful()); }
void CAsyncClientSocket::OnSendFailed(int error) { KESTRUM_REPORT(OnSendFailed(error)); }
void CAsyncClientSocket::OnReceiveSuccessful() { KESTRUM_REPORT(OnReceiveSuccessful()); }
void CAsyncClientSocket::OnReceiveFailed(int error) { KESTRUM_REPORT(OnReceiveFailed(error)); }
void CAsyncClientSocket::OnShutdownSuccessful() { KESTRUM_REPORT(OnShutdownSuccessful()); }
void CAsyncClientSocket::OnShutdownFailed(int error) { KESTRUM_REPORT(OnShutdownFailed(error)); }
void CAsyncClientSocket::OnDataArrived(void* data, int length) { KESTRUM_REPORT(OnDataArrived(data, length)); }
void CAsyncClientSocket::OnDataSended(void* data, int length) { KESTRUM_REPORT(OnDataSended(data, length)); }
void CAsyncClientSocket::OnTimeout(unsigned long first, unsigned long second, unsigned long third) {
  KESTRUM_REPORT(OnTimeout(first, second, third));
}
void CAsyncClientSocket::OnSendSuccessfulEx(void* data, int length) {
  KESTRUM_REPORT(OnSendSuccessfulEx(data, length));
}
void CAsyncClientSocket::OnSendAborted(void* data, int length) { KESTRUM_REPORT(OnSendAborted(data, length)); }

unsigned long CAsyncClientSocket::OnRequest(unsigned long param1, unsigned long param2, unsigned long param3) {
  CScopedLock lock(m_csCallback);
  return m_pCallback != nullptr ? m_pCallback->OnRequest(param1, param2, param3) : 0;
}
