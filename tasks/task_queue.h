/// @file
/// The task queue: one completion port served by worker threads, a registry of tasks, their
/// time-outs and a pool of signal records.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"
#include "tasks/task_overlapped.h"
#include "tasks/timeout_heap.h"

class CTaskQueue;
class CWorkThread;
namespace kestrum::tasks {
class TaskMap;
class HandleList;
struct TaskStrand;
}

/// An application object that receives its events from a task queue. It registers with the
/// queue at construction and its id is the completion key of its handles, signals and
/// time-outs. Every handler runs on a worker while that worker holds the task lock, so the
/// handlers of one task never run at once; after Shutdown none runs. A worker that dequeues a
/// packet while another worker runs the task's handlers leaves it to that worker instead of
/// waiting for the lock.
///
/// Threads: any; the count is interlocked, m_bShutdown is guarded by m_csTaskLock, m_pStrand is
/// made once by the first worker that runs a handler, the other fields are set at construction.
class KESTRUM_API CTask {
 public:
  /// Registers the task with @p queue under a new id, with a count of 1 (the creator's).
  /// @param queue a created queue; it must outlive the task's registration (Shutdown drops it).
  explicit CTask(CTaskQueue* queue);
  virtual ~CTask();
  /// The task owns its lock, its id and its registration: a copy would hold none of them.
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  /// Takes one more reference. @return the new count.
  virtual long AddRef();
  /// Deletes the task when the count falls to 0; returns the new count.
  virtual long Release();

  /// Forwarders to the queue with this task's id.
  int AttachIOHandle(void* handle);
  /// Posts @p overlapped to the queue for this task (taking a reference for the packet); it comes
  /// back in OnIOComplete. @return 1; 0 when posting failed.
  int Signal(CIOOverlapped* overlapped);
  /// Posts three values that come back in OnSignal; @p param1 must not be 0 (0 stops a worker).
  /// @return 1; 0 when posting failed.
  int Signal(unsigned long param1, unsigned long param2, unsigned long param3);
  /// OnTimeout(key2, key3) after @p delay milliseconds (at most 2^31 - 1), up to one tick step
  /// late (CTimeoutClock::kTickStepMs: 10 ms on Windows, 1 ms on POSIX), the least a worker waits
  /// for a time-out nearly due. @return 1; 0 when the heap is full or the queue not created.
  int ScheduleTimeout(unsigned long delay, unsigned long key2, unsigned long key3);
  /// Removes the time-outs whose keys selected by @p mask match, as CTimeoutHeap::Delete with
  /// this task's id as the first key (bit 0: the task id, bit 1: key2, bit 2: key3; leave bit 0
  /// set to touch only this task's). @return 1 when at least one was removed.
  int DeleteTimeout(unsigned long key2, unsigned long key3, unsigned long mask);

  /// @return the task's id, unique in the process; the completion key of its handles.
  long GetTaskId() const;
  /// @return the lock every handler of the task runs under; others may take it to exclude them.
  CRITICAL_SECTION* GetTaskLock();
  /// @return the queue the task was made on.
  CTaskQueue* GetTaskQueue() const;

  /// Marks the task shut down and runs OnShutdown, once; then, on every call, drops its
  /// time-outs and its registration with the queue.
  void Shutdown();
  /// @return non-zero once Shutdown has run.
  int IsShutdown();

  /// An operation of the task, or a record it signalled, completed; its bytes and Win32 error are
  /// in @p overlapped, which is released after the call. Runs on a worker under the task lock. The
  /// default does nothing.
  virtual void OnIOComplete(CIOOverlapped* overlapped);
  /// The three values of a Signal. Runs on a worker under the task lock. The default does nothing.
  virtual void OnSignal(unsigned long param1, unsigned long param2, unsigned long param3);
  /// A time-out of ScheduleTimeout is due. Runs on a worker under the task lock. The default does
  /// nothing.
  virtual void OnTimeout(unsigned long key2, unsigned long key3);
  /// Called once, by Shutdown, under the task lock: the task may close its handles here. The
  /// default does nothing.
  virtual void OnShutdown();

  /// Tasks constructed and not yet destroyed, in all queues.
  static long GetTotalCount();

 protected:
  /// @cond KESTRUM_INTERNAL
  LONG m_lTaskId;
  CTaskQueue* m_pTaskQueue;
  // What a worker writes for every packet (the count, the lock) starts a cache line apart from
  // what a poster reads (the id, the queue): signalling a task must not take from its worker the
  // line that worker is writing.
  alignas(64) LONG volatile m_lRefCount;
  CRITICAL_SECTION m_csTaskLock;
  int m_bShutdown;
  /// Packets left to the worker running the handlers; null until a worker first runs one.
  kestrum::tasks::TaskStrand* m_pStrand;

  static LONG volatile m_lNextTaskId;  ///< the last id handed out, in the whole process
  static LONG volatile m_lTaskCount;

  friend class CTaskQueue;
  friend class CWorkThread;
  /// @endcond
};

/// Worker threads turn each completion packet into a handler call of the task whose id is the
/// packet's key, and fire due time-outs. A new earliest time-out wakes a worker, so it fires on
/// time. Due times are kept in a 64-bit count of milliseconds since Create, so the 32-bit tick
/// wrap changes nothing; delays are capped at 2^31 - 1 ms.
///
/// Threads: Create and Destroy alone; everything else from any thread, handlers included.
/// m_csTaskMap guards the task map's changes (workers read it without the lock, see TaskMap),
/// m_csTimeoutHeap the heap and the clock fields; the signal pool needs no lock but for records
/// its ring cannot hold. A task lock may be held while one of those is taken, never the reverse.
class KESTRUM_API CTaskQueue {
 public:
  CTaskQueue();
  virtual ~CTaskQueue();
  /// The queue owns a port, threads and locks: a copy would close and free them twice.
  CTaskQueue(const CTaskQueue&) = delete;
  CTaskQueue& operator=(const CTaskQueue&) = delete;

  /// Starts the given number of workers (0: a queue that dispatches nothing). 0 when the count
  /// is negative, anything cannot be made, or the queue is already created.
  int Create(int threads);
  /// Shuts every task down, cancels what is still pending on the attached handles, stops the
  /// workers, drops the packets left and frees everything. Not from a handler: it waits for
  /// every worker.
  void Destroy();

  /// @return the processors of the machine (at least 1).
  static int GetProcessorCount();
  /// @return the workers Create started.
  int GetWorkThreadCount() const;

  /// Binds a file or socket handle to the queue's port with @p taskId as its key, for good: its
  /// completions reach that task. @return 1; 0 when the handle is bound already or not valid.
  int AttachIOHandle(long taskId, void* handle);
  /// Posts the record (taking a reference for the packet); 0 when posting fails.
  int Signal(long taskId, CTaskOverlapped* overlapped);
  /// Posts a pooled signal record. A first value of 0 stops whichever worker dequeues it.
  int Signal(long taskId, unsigned long param1, unsigned long param2, unsigned long param3);
  /// OnTimeout(key2, key3) of task @p taskId after @p delay milliseconds (capped at 2^31 - 1).
  /// @return 1; 0 when the heap is full or the queue not created.
  int ScheduleTimeout(long taskId, unsigned long delay, unsigned long key2, unsigned long key3);
  /// Removes the time-outs whose keys selected by @p mask match, @p taskId being the first key
  /// (bit 0: the task id, bit 1: key2, bit 2: key3). @return 1 when at least one was removed.
  int DeleteTimeout(long taskId, unsigned long key2, unsigned long key3, unsigned long mask);
  /// Enters the heap lock and returns the heap; ReleaseTimeoutHeap leaves the lock. Its due
  /// times count milliseconds from a point the queue chooses, not the tick count.
  CTimeoutHeap* GetTimeoutHeap();
  /// Leaves the heap lock that GetTimeoutHeap entered.
  void ReleaseTimeoutHeap();

  /// Registers @p task under its id, with a reference of the queue's. @return 1; 0 when its id is
  /// registered already or memory runs out.
  int AddTask(CTask* task);
  /// Drops the time-outs and the registration of @p task and the queue's reference (which may
  /// delete it). @return 1; 0 when it was not registered.
  int RemoveTask(CTask* task);
  /// The task with a reference added for the caller, or null.
  CTask* GetTask(long taskId);
  /// Ids in ascending order, at most capacity of them; returns how many were written.
  int GetTaskIds(long* ids, long capacity);
  /// @return the tasks registered.
  int GetTaskCount();

 protected:
  /// @cond KESTRUM_INTERNAL
  /// Dequeues one packet: 1 when one came (a failed operation's error in *error), 0 when the
  /// wait elapsed or the port failed.
  int GetCompletionTaskId(long* taskId, unsigned long* error, unsigned long* bytes,
                          CTaskOverlapped** overlapped, unsigned long milliseconds);

  kestrum::tasks::TaskMap* m_pTaskMap;  ///< task id to task, ascending; one reference per task
  CRITICAL_SECTION m_csTaskMap;
  HANDLE m_hCompletionPort;
  int m_nWorkThreadCount;
  CWorkThread** m_ppWorkThreads;
  CRITICAL_SECTION m_csTimeoutHeap;
  CTimeoutHeap* m_pTimeoutHeap;
  CTaskOverlappedPoolEx<CSignalOverlapped>* m_pSignalPool;

  /// @endcond
 private:
  /// @cond KESTRUM_INTERNAL
  /// One pass over the due time-outs; returns how long the worker may wait for a packet.
  DWORD FireDueTimeouts(CWorkThread* worker);
  /// GetTask for a worker: without the map lock unless a writer is at work.
  CTask* FindTaskForWorker(int worker, long taskId);
  void StopWorkers(int count);
  // Cancels the pending operations of every attached handle, whose packets then reach the port
  // while it is still open, so that their records are released; true when any was pending.
  bool CancelAttachedIo();

  /// The time of the heap's due times, from Create on; m_csTimeoutHeap.
  CTimeoutClock m_TimeoutClock;
  /// The handles attached to the port, whose pending operations Destroy cancels; guarded by
  /// m_csTaskMap.
  kestrum::tasks::HandleList* m_pAttachedHandles;
  /// The heap's count as of the last change, read by the workers without the heap lock; written
  /// under m_csTimeoutHeap.
  LONG volatile m_lTimeoutCount;
  void NoteTimeoutCount();

  friend class CWorkThread;
  /// @endcond
};
