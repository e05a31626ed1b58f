#include "tasks/task_queue.h"

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "platform/cpu_relax.h"
#include "platform/platform.h"
#include "tasks/signal_pool.h"
#include "tasks/task_strand.h"

namespace {

constexpr DWORD kIdleWaitMs = 1000;   // wait for packets when no time-out is pending
constexpr unsigned long kMaximumDelayMs = 0x7FFFFFFFul;
constexpr long kNoTask = -1;  // key of stop and wake-up packets; no task has it
// After a cancellation, how long the drain waits for a packet that the system queues late.
constexpr DWORD kCancelledDrainMs = 20;
// Signal records made at Create, so that a first burst of signals does not allocate each.
constexpr size_t kPrefilledSignals = 256;

// Reads a word that other threads write with interlocked operations.
LONG Load(const LONG volatile* word) { return InterlockedCompareExchange(const_cast<LONG volatile*>(word), 0, 0); }

}  // namespace

namespace kestrum::tasks {
// Ordered by id. The comparator is the library's own, so that the map's code stays inside it.
struct IdOrder {
  bool operator()(long a, long b) const { return a < b; }
};
// Workers look tasks up without the map lock: each announces its read in a slot of its own and
// a writer, under the map lock, raises `writing_` and waits for every slot to clear before it
// changes the map; a reader that sees `writing_` takes the lock instead. So a dispatch writes
// only its own cache line, and the lookups of two workers never meet.
class TaskMap : public std::map<long, CTask*, IdOrder> {
 public:
  bool SetReaders(int count) {
    slots_.reset(new (std::nothrow) Slot[count > 0 ? count : 1]);
    slot_count_ = slots_ ? count : 0;
    return slots_ != nullptr;
  }
  // The task with a reference added, found without the lock; false when a writer is at work
  // (the caller then looks under the lock).
  bool TryFind(int reader, long id, CTask** task) {
    std::atomic<int>& reading = slots_[reader].reading;
    reading.store(1, std::memory_order_seq_cst);
    const bool clear = writing_.load(std::memory_order_seq_cst) == 0;
    if (clear) {
      auto it = find(id);
      *task = it != end() ? it->second : nullptr;
      if (*task != nullptr) (*task)->AddRef();
    }
    reading.store(0, std::memory_order_release);
    return clear;
  }
  // Caller holds the map lock from BeginWrite to EndWrite.
  void BeginWrite() {
    writing_.store(1, std::memory_order_seq_cst);
    for (int i = 0; i < slot_count_; ++i) {
      for (int spins = 0; slots_[i].reading.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 1000) kestrum::CpuRelax();
        else std::this_thread::yield();  // the reader lost its processor
      }
    }
  }
  void EndWrite() { writing_.store(0, std::memory_order_release); }

 private:
  struct alignas(64) Slot {
    std::atomic<int> reading{0};
  };
  std::unique_ptr<Slot[]> slots_;
  int slot_count_ = 0;
  alignas(64) std::atomic<int> writing_{0};
};
struct HandleOrder {
  bool operator()(const void* a, const void* b) const { return a < b; }
};
// A set, so that a server attaching each new connection keeps one entry per handle value.
class HandleList : public std::set<void*, HandleOrder> {};
}  // namespace kestrum::tasks

using kestrum::tasks::TaskPacket;
using kestrum::tasks::TaskStrand;

namespace {

kestrum::tasks::SignalPool* SignalsOf(CTaskOverlappedPoolEx<CSignalOverlapped>* pool) {
  return static_cast<kestrum::tasks::SignalPool*>(pool);  // the queue makes no other kind
}

// The task's strand, made by the first worker that needs it; null when memory runs out.
TaskStrand* StrandOf(TaskStrand** slot) {
  TaskStrand* strand = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (strand != nullptr) return strand;
  auto* made = new (std::nothrow) TaskStrand;
  if (made == nullptr || !made->deferred.Create(TaskStrand::kSize)) {
    delete made;
    return nullptr;
  }
  if (__atomic_compare_exchange_n(slot, &strand, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return made;
  delete made;  // another worker's came first
  return strand;
}

}  // namespace

// A worker of one queue: a thread that runs the dispatch loop until a stop packet or Stop.
// Threads: Start and Stop from the queue's owner; m_bRunning is interlocked.
class CWorkThread {
 public:
  CWorkThread(CTaskQueue* queue, int index)
      : m_pTaskQueue(queue), m_hThread(nullptr), m_dwThreadId(0), m_bRunning(0), m_nIndex(index) {}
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
  int Index() const { return m_nIndex; }

 private:
  static DWORD WINAPI ThreadMain(LPVOID self) { return static_cast<CWorkThread*>(self)->Run(); }
  // Runs the packet's handler, or leaves the packet to the worker running the task's; takes over
  // the packet's reference.
  void Dispatch(long taskId, const TaskPacket& packet);
  // Runs `first` (when it has a record) and every packet left to this worker; the task lock is
  // held.
  static void RunHeld(CTask* task, const TaskPacket& first);
  static void RunOne(CTask* task, const TaskPacket& packet);

  CTaskQueue* m_pTaskQueue;
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  LONG volatile m_bRunning;
  const int m_nIndex;  // the worker's slot in the task map's readers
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
    Dispatch(task_id, TaskPacket{record, signal, static_cast<DWORD>(error), static_cast<DWORD>(bytes)});
  }
  return 0;
}

void CWorkThread::Dispatch(long taskId, const TaskPacket& packet) {
  CTask* task = m_pTaskQueue->FindTaskForWorker(m_nIndex, taskId);
  if (task == nullptr) {  // not registered (any more): the packet is dropped
    packet.record->Release();
    return;
  }
  TaskPacket first = packet;
  if (!TryEnterCriticalSection(&task->m_csTaskLock)) {
    TaskStrand* strand = StrandOf(&task->m_pStrand);
    if (strand != nullptr && strand->deferred.Push(packet)) {
      // Read-modify-writes, paired with the holder's clearing of `draining` before its last look
      // at the queue: this reads the clear, or the holder's clear reads from this and sees the
      // packet.
      if (strand->draining.fetch_or(0, std::memory_order_acq_rel) != 0) {
        task->Release();
        return;
      }
      first.record = nullptr;  // queued: whoever holds the lock next runs it
    }
    // The holder runs no packets (a time-out, or another thread holding the lock) or is leaving.
    EnterCriticalSection(&task->m_csTaskLock);
  }
  RunHeld(task, first);
  LeaveCriticalSection(&task->m_csTaskLock);
  task->Release();
}

void CWorkThread::RunHeld(CTask* task, const TaskPacket& first) {
  // Made here, by the first worker to run the task, so that a worker that finds the task busy
  // later sees `draining` set.
  TaskStrand* strand = StrandOf(&task->m_pStrand);
  if (strand != nullptr) strand->draining.store(1, std::memory_order_relaxed);
  if (first.record != nullptr) RunOne(task, first);
  if (strand == nullptr) return;
  TaskPacket left;
  for (;;) {
    while (strand->deferred.Pop(&left)) RunOne(task, left);
    strand->draining.exchange(0, std::memory_order_acq_rel);
    // A packet queued by a worker that saw `draining` still set.
    if (!strand->deferred.Pop(&left)) break;
    strand->draining.store(1, std::memory_order_relaxed);
    RunOne(task, left);
  }
}

void CWorkThread::RunOne(CTask* task, const TaskPacket& packet) {
  if (packet.signal != nullptr) {
    const CSignalOverlapped& s = *packet.signal;
    if (!task->m_bShutdown) task->OnSignal(s.m_dwParam1, s.m_dwParam2, s.m_dwParam3);
  } else if (auto* io = dynamic_cast<CIOOverlapped*>(packet.record)) {
    io->m_dwBytes = packet.bytes;
    if (packet.error != 0) io->m_dwError = packet.error;
    if (!task->m_bShutdown) task->OnIOComplete(io);
  }
  packet.record->Release();
}

// ---- CTask -----------------------------------------------------------------------------------------

LONG volatile CTask::m_lNextTaskId = 0;
LONG volatile CTask::m_lTaskCount = 0;

CTask::CTask(CTaskQueue* queue)
    : m_lTaskId(InterlockedIncrement(&m_lNextTaskId)),
      m_pTaskQueue(queue),
      m_lRefCount(1),
      m_bShutdown(0),
      m_pStrand(nullptr) {
  InitializeCriticalSection(&m_csTaskLock);
  InterlockedIncrement(&m_lTaskCount);
  if (m_pTaskQueue != nullptr) m_pTaskQueue->AddTask(this);
}

CTask::~CTask() {
  // Every packet left to a worker ran before that worker let the task go.
  delete m_pStrand;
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
      m_pAttachedHandles(nullptr),
      m_lTimeoutCount(0) {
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
  auto* signals = new (std::nothrow) kestrum::tasks::SignalPool;
  m_pSignalPool = signals;
  m_ppWorkThreads = new (std::nothrow) CWorkThread*[threads > 0 ? threads : 1]();
  if (m_pTaskMap == nullptr || !m_pTaskMap->SetReaders(threads) || m_pAttachedHandles == nullptr || !heap_created ||
      signals == nullptr || !signals->Create(threads > 0 ? kPrefilledSignals : 0) || m_ppWorkThreads == nullptr) {
    Destroy();
    return 0;
  }
  for (int i = 0; i < threads; ++i) {
    m_ppWorkThreads[i] = new (std::nothrow) CWorkThread(this, i);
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
  m_lTimeoutCount = 0;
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
  CSignalOverlapped* record = SignalsOf(m_pSignalPool)->Take();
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
  NoteTimeoutCount();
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
  NoteTimeoutCount();
  LeaveCriticalSection(&m_csTimeoutHeap);
  return deleted;
}

CTimeoutHeap* CTaskQueue::GetTimeoutHeap() {
  EnterCriticalSection(&m_csTimeoutHeap);
  return m_pTimeoutHeap;
}

void CTaskQueue::ReleaseTimeoutHeap() {
  NoteTimeoutCount();  // the caller may have changed the heap
  LeaveCriticalSection(&m_csTimeoutHeap);
}

void CTaskQueue::NoteTimeoutCount() {
  const LONG count = m_pTimeoutHeap != nullptr ? static_cast<LONG>(m_pTimeoutHeap->GetCount()) : 0;
  __atomic_store_n(&m_lTimeoutCount, count, __ATOMIC_RELEASE);
}

DWORD CTaskQueue::FireDueTimeouts(CWorkThread* worker) {
  DWORD wait = kIdleWaitMs;
  // Most passes find nothing pending: the workers then do not take the heap lock in turn. A
  // time-out scheduled just after this read is the new earliest and wakes a worker.
  if (__atomic_load_n(&m_lTimeoutCount, __ATOMIC_ACQUIRE) == 0) return wait;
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
    NoteTimeoutCount();
    LeaveCriticalSection(&m_csTimeoutHeap);
    CTask* task = FindTaskForWorker(worker->Index(), static_cast<LONG>(static_cast<DWORD>(task_id)));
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
    m_pTaskMap->BeginWrite();
    try {
      added = m_pTaskMap->emplace(task->GetTaskId(), task).second ? 1 : 0;
    } catch (const std::bad_alloc&) {
    }
    m_pTaskMap->EndWrite();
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
      m_pTaskMap->BeginWrite();
      m_pTaskMap->erase(it);
      m_pTaskMap->EndWrite();
    }
  }
  LeaveCriticalSection(&m_csTaskMap);
  // Released outside the lock: the task's destructor may run here.
  if (removed == nullptr) return 0;
  removed->Release();
  return 1;
}

CTask* CTaskQueue::FindTaskForWorker(int worker, long taskId) {
  CTask* task = nullptr;
  if (m_pTaskMap->TryFind(worker, taskId, &task)) return task;
  return GetTask(taskId);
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
