#include "tasks/task_queue.h"

#include <map>
#include <new>
#include <set>

#include "platform/platform.h"

namespace {

constexpr DWORD kIdleWaitMs = 1000;   // wait for packets when no time-out is pending
constexpr unsigned long kMaximumDelayMs = 0x7FFFFFFFul;
constexpr long kNoTask = -1;  // key of stop and wake-up packets; no task has it
// After a cancellation, how long the drain waits for a packet that the system queues late.
constexpr DWORD kCancelledDrainMs = 20;

// Reads a word that other threads write with interlocked operations.
LONG Load(const LONG volatile* word) { return InterlockedCompareExchange(const_cast<LONG volatile*>(word), 0, 0); }

}  // namespace

namespace kestrum::tasks {
// Ordered by id. The comparator is the library's own, so that the map's code stays inside it.
struct IdOrder {
  bool operator()(long a, long b) const { return a < b; }
};
class TaskMap : public std::map<long, CTask*, IdOrder> {};
struct HandleOrder {
  bool operator()(const void* a, const void* b) const { return a < b; }
};
// A set, so that a server attaching each new connection keeps one entry per handle value.
class HandleList : public std::set<void*, HandleOrder> {};
}  // namespace kestrum::tasks

// A worker of one queue: a thread that runs the dispatch loop until a stop packet or Stop.
// Threads: Start and Stop from the queue's owner; m_bRunning is interlocked.
class CWorkThread {
 public:
  explicit CWorkThread(CTaskQueue* queue)
      : m_pTaskQueue(queue), m_hThread(nullptr), m_dwThreadId(0), m_bRunning(0) {}
  virtual ~CWorkThread() { Stop(); }
  CWorkThread(const CWorkThread&) = delete;
  CWorkThread& operator=(const CWorkThread&) = delete;

  int Start() {
    InterlockedExchange(&m_bRunning, 1);
    m_hThread = CreateThread(nullptr, 0, ThreadMain, this, 0, &m_dwThreadId);
    if (m_hThread == nullptr) InterlockedExchange(&m_bRunning, 0);
    return m_hThread != nullptr ? 1 : 0;
  }

  void Stop() {
    InterlockedExchange(&m_bRunning, 0);
    if (m_hThread == nullptr) return;
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
  }

  virtual DWORD Run();
  bool IsRunning() const { return Load(&m_bRunning) != 0; }

 private:
  static DWORD WINAPI ThreadMain(LPVOID self) { return static_cast<CWorkThread*>(self)->Run(); }
  // `signal` is the record as a signal record, null when it is another kind.
  void Dispatch(long taskId, DWORD error, DWORD bytes, CTaskOverlapped* record, CSignalOverlapped* signal);

  CTaskQueue* m_pTaskQueue;
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  LONG volatile m_bRunning;
};

DWORD CWorkThread::Run() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);  // best effort
  CTaskQueue& queue = *m_pTaskQueue;
  while (Load(&m_bRunning) != 0) {
    const DWORD wait = queue.FireDueTimeouts(this);
    long task_id = 0;
    unsigned long error = 0, bytes = 0;
    CTaskOverlapped* record = nullptr;
    if (!queue.GetCompletionTaskId(&task_id, &error, &bytes, &record, wait)) continue;
    if (record == nullptr) continue;  // a wake-up: the next pass sees the new time-out
    auto* signal = dynamic_cast<CSignalOverlapped*>(record);
    if (signal != nullptr && signal->m_dwParam1 == 0) {
      InterlockedExchange(&m_bRunning, 0);
      record->Release();
      break;
    }
    Dispatch(task_id, static_cast<DWORD>(error), static_cast<DWORD>(bytes), record, signal);
    record->Release();
  }
  return 0;
}

void CWorkThread::Dispatch(long taskId, DWORD error, DWORD bytes, CTaskOverlapped* record,
                           CSignalOverlapped* signal) {
  CTask* task = m_pTaskQueue->GetTask(taskId);
  if (task == nullptr) return;  // not registered (any more): the packet is dropped
  if (signal != nullptr) {
    EnterCriticalSection(&task->m_csTaskLock);
    if (!task->m_bShutdown) task->OnSignal(signal->m_dwParam1, signal->m_dwParam2, signal->m_dwParam3);
    LeaveCriticalSection(&task->m_csTaskLock);
  } else if (auto* io = dynamic_cast<CIOOverlapped*>(record)) {
    EnterCriticalSection(&task->m_csTaskLock);
    io->m_dwBytes = bytes;
    if (error != 0) io->m_dwError = error;
    if (!task->m_bShutdown) task->OnIOComplete(io);
    LeaveCriticalSection(&task->m_csTaskLock);
  }
  task->Release();
}

// ---- CTask -----------------------------------------------------------------------------------------

LONG volatile CTask::m_lNextTaskId = 0;
LONG volatile CTask::m_lTaskCount = 0;

CTask::CTask(CTaskQueue* queue)
    : m_lTaskId(InterlockedIncrement(&m_lNextTaskId)), m_pTaskQueue(queue), m_lRefCount(1), m_bShutdown(0) {
  InitializeCriticalSection(&m_csTaskLock);
  InterlockedIncrement(&m_lTaskCount);
  if (m_pTaskQueue != nullptr) m_pTaskQueue->AddTask(this);
}

CTask::~CTask() {
  DeleteCriticalSection(&m_csTaskLock);
  InterlockedDecrement(&m_lTaskCount);
}

long CTask::AddRef() { return InterlockedIncrement(&m_lRefCount); }

long CTask::Release() {
  const long count = InterlockedDecrement(&m_lRefCount);
  if (count <= 0) delete this;
  return count;
}

int CTask::AttachIOHandle(void* handle) {
  return m_pTaskQueue != nullptr ? m_pTaskQueue->AttachIOHandle(m_lTaskId, handle) : 0;
}

int CTask::Signal(CIOOverlapped* overlapped) {
  return m_pTaskQueue != nullptr ? m_pTaskQueue->Signal(m_lTaskId, overlapped) : 0;
}

int CTask::Signal(unsigned long param1, unsigned long param2, unsigned long param3) {
  return m_pTaskQueue != nullptr ? m_pTaskQueue->Signal(m_lTaskId, param1, param2, param3) : 0;
}

int CTask::ScheduleTimeout(unsigned long delay, unsigned long key2, unsigned long key3) {
  return m_pTaskQueue != nullptr ? m_pTaskQueue->ScheduleTimeout(m_lTaskId, delay, key2, key3) : 0;
}

int CTask::DeleteTimeout(unsigned long key2, unsigned long key3, unsigned long mask) {
  return m_pTaskQueue != nullptr ? m_pTaskQueue->DeleteTimeout(m_lTaskId, key2, key3, mask) : 0;
}

long CTask::GetTaskId() const { return m_lTaskId; }
CRITICAL_SECTION* CTask::GetTaskLock() { return &m_csTaskLock; }
CTaskQueue* CTask::GetTaskQueue() const { return m_pTaskQueue; }

void CTask::Shutdown() {
  EnterCriticalSection(&m_csTaskLock);
  if (!m_bShutdown) {
    // Set first: a Shutdown from OnShutdown, and any handler after it, then sees it.
    m_bShutdown = 1;
    OnShutdown();
  }
  LeaveCriticalSection(&m_csTaskLock);
  if (m_pTaskQueue != nullptr) m_pTaskQueue->RemoveTask(this);
}

int CTask::IsShutdown() {
  EnterCriticalSection(&m_csTaskLock);
  const int shutdown = m_bShutdown;
  LeaveCriticalSection(&m_csTaskLock);
  return shutdown;
}

void CTask::OnIOComplete(CIOOverlapped*) {}
void CTask::OnSignal(unsigned long, unsigned long, unsigned long) {}
void CTask::OnTimeout(unsigned long, unsigned long) {}
void CTask::OnShutdown() {}

long CTask::GetTotalCount() { return Load(&m_lTaskCount); }

// ---- CTaskQueue ------------------------------------------------------------------------------------

CTaskQueue::CTaskQueue()
    : m_pTaskMap(nullptr),
      m_hCompletionPort(nullptr),
      m_nWorkThreadCount(0),
      m_ppWorkThreads(nullptr),
      m_pTimeoutHeap(nullptr),
      m_pSignalPool(nullptr),
      m_pAttachedHandles(nullptr) {
  InitializeCriticalSection(&m_csTaskMap);
  InitializeCriticalSection(&m_csTimeoutHeap);
}

CTaskQueue::~CTaskQueue() {
  Destroy();
  DeleteCriticalSection(&m_csTimeoutHeap);
  DeleteCriticalSection(&m_csTaskMap);
}

int CTaskQueue::Create(int threads) {
  if (m_hCompletionPort != nullptr || threads < 0) return 0;
  m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(threads));
  if (m_hCompletionPort == nullptr) return 0;
  int heap_created = 0;
  m_pTaskMap = new (std::nothrow) kestrum::tasks::TaskMap;
  m_pAttachedHandles = new (std::nothrow) kestrum::tasks::HandleList;
  m_pTimeoutHeap = new (std::nothrow) CTimeoutHeap;
  if (m_pTimeoutHeap != nullptr) heap_created = m_pTimeoutHeap->Create(1024, 0x7fffffff, 1024);
  m_TimeoutClock.Start(m_pTimeoutHeap);
  m_pSignalPool = new (std::nothrow) CTaskOverlappedPoolEx<CSignalOverlapped>;
  m_ppWorkThreads = new (std::nothrow) CWorkThread*[threads > 0 ? threads : 1]();
  if (m_pTaskMap == nullptr || m_pAttachedHandles == nullptr || !heap_created || m_pSignalPool == nullptr || !m_pSignalPool->Create() ||
      m_ppWorkThreads == nullptr) {
    Destroy();
    return 0;
  }
  for (int i = 0; i < threads; ++i) {
    m_ppWorkThreads[i] = new (std::nothrow) CWorkThread(this);
    if (m_ppWorkThreads[i] == nullptr || !m_ppWorkThreads[i]->Start()) {
      StopWorkers(i + 1);
      Destroy();
      return 0;
    }
  }
  m_nWorkThreadCount = threads;
  return 1;
}

void CTaskQueue::StopWorkers(int count) {
  if (m_ppWorkThreads == nullptr) return;
  // One stop packet per worker wakes each from its wait; Stop then joins it.
  for (int i = 0; i < count; ++i) {
    if (m_ppWorkThreads[i] != nullptr) Signal(kNoTask, 0, 0, 0);
  }
  for (int i = 0; i < count; ++i) {
    delete m_ppWorkThreads[i];
    m_ppWorkThreads[i] = nullptr;
  }
}

void CTaskQueue::Destroy() {
  if (m_pTaskMap != nullptr) {
    for (;;) {
      CTask* task = nullptr;
      EnterCriticalSection(&m_csTaskMap);
      if (!m_pTaskMap->empty()) {
        task = m_pTaskMap->begin()->second;
        task->AddRef();
      }
      LeaveCriticalSection(&m_csTaskMap);
      if (task == nullptr) break;
      task->Shutdown();
      RemoveTask(task);  // in case it was added here but belongs to another queue
      task->Release();
    }
  }
  const bool cancelled = CancelAttachedIo();
  StopWorkers(m_nWorkThreadCount);
  m_nWorkThreadCount = 0;
  delete[] m_ppWorkThreads;
  m_ppWorkThreads = nullptr;
  if (m_hCompletionPort != nullptr) {
    long task_id;
    unsigned long error, bytes;
    CTaskOverlapped* record;
    for (DWORD wait = 0;;) {
      if (GetCompletionTaskId(&task_id, &error, &bytes, &record, wait)) {
        if (record != nullptr) record->Release();
        continue;
      }
      if (!cancelled || wait != 0) break;
      wait = kCancelledDrainMs;  // the port is empty: give late cancellations a moment
    }
    CloseHandle(m_hCompletionPort);
    m_hCompletionPort = nullptr;
  }
  m_TimeoutClock.Start(nullptr);
  delete m_pTimeoutHeap;
  m_pTimeoutHeap = nullptr;
  delete m_pTaskMap;
  m_pTaskMap = nullptr;
  delete m_pAttachedHandles;
  m_pAttachedHandles = nullptr;
  delete m_pSignalPool;
  m_pSignalPool = nullptr;
}

int CTaskQueue::GetProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

int CTaskQueue::GetWorkThreadCount() const { return m_nWorkThreadCount; }

int CTaskQueue::AttachIOHandle(long taskId, void* handle) {
  if (m_hCompletionPort == nullptr) return 0;
  if (CreateIoCompletionPort(handle, m_hCompletionPort, static_cast<ULONG_PTR>(taskId), 0) != m_hCompletionPort) {
    return 0;
  }
  EnterCriticalSection(&m_csTaskMap);
  try {
    m_pAttachedHandles->insert(handle);
  } catch (const std::bad_alloc&) {
    // Attached all the same; only Destroy's cancellation misses the handle.
  }
  LeaveCriticalSection(&m_csTaskMap);
  return 1;
}

bool CTaskQueue::CancelAttachedIo() {
  if (m_pAttachedHandles == nullptr) return false;
  kestrum::tasks::HandleList handles;
  EnterCriticalSection(&m_csTaskMap);
  handles.swap(*m_pAttachedHandles);
  LeaveCriticalSection(&m_csTaskMap);
  // A handle closed already fails here, and its operations' packets came when it closed. (One
  // whose value the system has given to a new object since would be cancelled too, as
  // Windows cannot tell the two apart.)
  bool cancelled = false;
  for (void* handle : handles) cancelled = CancelIoEx(handle, nullptr) || cancelled;
  return cancelled;
}

int CTaskQueue::Signal(long taskId, CTaskOverlapped* overlapped) {
  if (m_hCompletionPort == nullptr || overlapped == nullptr) return 0;
  overlapped->AddRef();
  if (!PostQueuedCompletionStatus(m_hCompletionPort, 0, static_cast<ULONG_PTR>(taskId), overlapped)) {
    overlapped->Release();
    return 0;
  }
  return 1;
}

int CTaskQueue::Signal(long taskId, unsigned long param1, unsigned long param2, unsigned long param3) {
  if (m_hCompletionPort == nullptr) return 0;
  CSignalOverlapped* record = m_pSignalPool->Get();
  if (record == nullptr) record = new (std::nothrow) CSignalOverlapped(m_pSignalPool);
  if (record == nullptr) return 0;
  record->m_dwParam1 = static_cast<DWORD>(param1);
  record->m_dwParam2 = static_cast<DWORD>(param2);
  record->m_dwParam3 = static_cast<DWORD>(param3);
  if (!PostQueuedCompletionStatus(m_hCompletionPort, 0, static_cast<ULONG_PTR>(taskId), record)) {
    record->Release();
    return 0;
  }
  return 1;
}

int CTaskQueue::ScheduleTimeout(long taskId, unsigned long delay, unsigned long key2, unsigned long key3) {
  if (m_hCompletionPort == nullptr) return 0;
  if (delay > kMaximumDelayMs) delay = kMaximumDelayMs;
  EnterCriticalSection(&m_csTimeoutHeap);
  const ULONGLONG due = m_TimeoutClock.Now() + delay;
  unsigned long earliest = 0;
  const bool first = !m_pTimeoutHeap->PeekMin(&earliest, nullptr, nullptr, nullptr) || due < earliest;
  const int inserted = m_pTimeoutHeap->Insert(static_cast<unsigned long>(due), static_cast<DWORD>(taskId), key2, key3);
  LeaveCriticalSection(&m_csTimeoutHeap);
  // The workers wait no longer than until the earliest time-out they saw: one of them must look
  // again, or this one would wait for theirs.
  if (inserted && first && m_nWorkThreadCount > 0) {
    PostQueuedCompletionStatus(m_hCompletionPort, 0, static_cast<ULONG_PTR>(kNoTask), nullptr);
  }
  return inserted;
}

int CTaskQueue::DeleteTimeout(long taskId, unsigned long key2, unsigned long key3, unsigned long mask) {
  if (m_pTimeoutHeap == nullptr) return 0;
  EnterCriticalSection(&m_csTimeoutHeap);
  const int deleted = m_pTimeoutHeap->Delete(static_cast<DWORD>(taskId), key2, key3, mask);
  LeaveCriticalSection(&m_csTimeoutHeap);
  return deleted;
}

CTimeoutHeap* CTaskQueue::GetTimeoutHeap() {
  EnterCriticalSection(&m_csTimeoutHeap);
  return m_pTimeoutHeap;
}

void CTaskQueue::ReleaseTimeoutHeap() { LeaveCriticalSection(&m_csTimeoutHeap); }

DWORD CTaskQueue::FireDueTimeouts(CWorkThread* worker) {
  DWORD wait = kIdleWaitMs;
  EnterCriticalSection(&m_csTimeoutHeap);
  while (worker->IsRunning() && m_pTimeoutHeap->GetCount() > 0) {
    const ULONGLONG now = m_TimeoutClock.Now();
    unsigned long due = 0, task_id = 0, key2 = 0, key3 = 0;
    m_pTimeoutHeap->PeekMin(&due, nullptr, nullptr, nullptr);
    if (due > now) {
      wait = static_cast<DWORD>(CTimeoutClock::WaitFor(due - now));
      break;
    }
    m_pTimeoutHeap->ExtractMin(&due, &task_id, &key2, &key3);
    LeaveCriticalSection(&m_csTimeoutHeap);
    CTask* task = GetTask(static_cast<LONG>(static_cast<DWORD>(task_id)));
    if (task != nullptr) {
      EnterCriticalSection(&task->m_csTaskLock);
      if (!task->m_bShutdown) task->OnTimeout(key2, key3);
      LeaveCriticalSection(&task->m_csTaskLock);
      task->Release();
    }
    EnterCriticalSection(&m_csTimeoutHeap);
  }
  LeaveCriticalSection(&m_csTimeoutHeap);
  return wait;
}

int CTaskQueue::AddTask(CTask* task) {
  if (task == nullptr) return 0;
  int added = 0;
  EnterCriticalSection(&m_csTaskMap);
  if (m_pTaskMap != nullptr) {
    try {
      added = m_pTaskMap->emplace(task->GetTaskId(), task).second ? 1 : 0;
    } catch (const std::bad_alloc&) {
    }
    if (added) task->AddRef();
  }
  LeaveCriticalSection(&m_csTaskMap);
  return added;
}

int CTaskQueue::RemoveTask(CTask* task) {
  if (task == nullptr) return 0;
  DeleteTimeout(task->GetTaskId(), 0, 0, 1);
  CTask* removed = nullptr;
  EnterCriticalSection(&m_csTaskMap);
  if (m_pTaskMap != nullptr) {
    auto it = m_pTaskMap->find(task->GetTaskId());
    if (it != m_pTaskMap->end()) {
      removed = it->second;
      m_pTaskMap->erase(it);
    }
  }
  LeaveCriticalSection(&m_csTaskMap);
  // Released outside the lock: the task's destructor may run here.
  if (removed == nullptr) return 0;
  removed->Release();
  return 1;
}

CTask* CTaskQueue::GetTask(long taskId) {
  CTask* task = nullptr;
  EnterCriticalSection(&m_csTaskMap);
  if (m_pTaskMap != nullptr) {
    auto it = m_pTaskMap->find(taskId);
    if (it != m_pTaskMap->end()) {
      task = it->second;
      task->AddRef();
    }
  }
  LeaveCriticalSection(&m_csTaskMap);
  return task;
}

int CTaskQueue::GetTaskIds(long* ids, long capacity) {
  int written = 0;
  EnterCriticalSection(&m_csTaskMap);
  if (m_pTaskMap != nullptr && ids != nullptr) {
    for (auto it = m_pTaskMap->begin(); it != m_pTaskMap->end() && written < capacity; ++it) {
      ids[written++] = it->first;
    }
  }
  LeaveCriticalSection(&m_csTaskMap);
  return written;
}

int CTaskQueue::GetTaskCount() {
  EnterCriticalSection(&m_csTaskMap);
  const int count = m_pTaskMap != nullptr ? static_cast<int>(m_pTaskMap->size()) : 0;
  LeaveCriticalSection(&m_csTaskMap);
  return count;
}

int CTaskQueue::GetCompletionTaskId(long* taskId, unsigned long* error, unsigned long* bytes,
                                    CTaskOverlapped** overlapped, unsigned long milliseconds) {
  *error = 0;
  *overlapped = nullptr;
  DWORD transferred = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED block = nullptr;
  const BOOL ok = GetQueuedCompletionStatus(m_hCompletionPort, &transferred, &key, &block,
                                            static_cast<DWORD>(milliseconds));
  if (!ok) {
    if (block == nullptr) return 0;  // time-out or a failed port: no packet
    *error = GetLastError();
  }
  *taskId = static_cast<long>(static_cast<LONG_PTR>(key));
  *bytes = transferred;
  if (block != nullptr) *overlapped = static_cast<CTaskOverlapped*>(block);
  return 1;
}
