// The task queue: one completion port served by worker threads, a registry of tasks, their
// time-outs and a pool of signal records.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/platform.h"
#include "tasks/task_overlapped.h"
#include "tasks/timeout_heap.h"

class CTaskQueue;
class CWorkThread;
namespace kestrum::tasks {
class TaskMap;
class HandleList;
}

// An application object that receives its events from a task queue. It registers with the
// queue at construction and its id is the completion key of its handles, signals and
// time-outs. Every handler runs on a worker while that worker holds the task lock, so the
// handlers of one task never run at once; after Shutdown none runs.
//
// Threads: any; the count is interlocked, m_bShutdown is guarded by m_csTaskLock, the other
// fields are set at construction.
class KESTRUM_API CTask {
 public:
  explicit CTask(CTaskQueue* queue);
  virtual ~CTask();
  // The task owns its lock, its id and its registration: a copy would hold none of them.
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  virtual long AddRef();
  // Deletes the task when the count falls to 0; returns the new count.
  virtual long Release();

  // Forwarders to the queue with this task's id.
  int AttachIOHandle(void* handle);
  int Signal(CIOOverlapped* overlapped);
  int Signal(unsigned long param1, unsigned long param2, unsigned long param3);
  int ScheduleTimeout(unsigned long delay, unsigned long key2, unsigned long key3);
  int DeleteTimeout(unsigned long key2, unsigned long key3, unsigned long mask);

  long GetTaskId() const;
  CRITICAL_SECTION* GetTaskLock();
  CTaskQueue* GetTaskQueue() const;

  // Marks the task shut down and runs OnShutdown, once; then, on every call, drops its
  // time-outs and its registration with the queue.
  void Shutdown();
  int IsShutdown();

  virtual void OnIOComplete(CIOOverlapped* overlapped);
  virtual void OnSignal(unsigned long param1, unsigned long param2, unsigned long param3);
  virtual void OnTimeout(unsigned long key2, unsigned long key3);
  virtual void OnShutdown();

  // Tasks constructed and not yet destroyed, in all queues.
  static long GetTotalCount();

 protected:
  LONG m_lTaskId;
  CTaskQueue* m_pTaskQueue;
  LONG volatile m_lRefCount;
  CRITICAL_SECTION m_csTaskLock;
  int m_bShutdown;

  static LONG volatile m_lNextTaskId;  // the last id handed out, in the whole process
  static LONG volatile m_lTaskCount;

  friend class CTaskQueue;
  friend class CWorkThread;
};

// Worker threads turn each completion packet into a handler call of the task whose id is the
// packet's key, and fire due time-outs. A new earliest time-out wakes a worker, so it fires on
// time. Due times are kept in a 64-bit count of milliseconds since Create, so the 32-bit tick
// wrap changes nothing; delays are capped at 2^31 - 1 ms.
//
// Threads: Create and Destroy alone; everything else from any thread, handlers included.
// m_csTaskMap guards the task map, m_csTimeoutHeap the heap and the clock fields; the pool
// has its own lock. A task lock may be held while one of those is taken, never the reverse.
class KESTRUM_API CTaskQueue {
 public:
  CTaskQueue();
  virtual ~CTaskQueue();
  // The queue owns a port, threads and locks: a copy would close and free them twice.
  CTaskQueue(const CTaskQueue&) = delete;
  CTaskQueue& operator=(const CTaskQueue&) = delete;

  // Starts the given number of workers (0: a queue that dispatches nothing). 0 when the count
  // is negative, anything cannot be made, or the queue is already created.
  int Create(int threads);
  // Shuts every task down, cancels what is still pending on the attached handles, stops the
  // workers, drops the packets left and frees everything. Not from a handler: it waits for
  // every worker.
  void Destroy();

  static int GetProcessorCount();
  int GetWorkThreadCount() const;

  int AttachIOHandle(long taskId, void* handle);
  // Posts the record (taking a reference for the packet); 0 when posting fails.
  int Signal(long taskId, CTaskOverlapped* overlapped);
  // Posts a pooled signal record. A first value of 0 stops whichever worker dequeues it.
  int Signal(long taskId, unsigned long param1, unsigned long param2, unsigned long param3);
  int ScheduleTimeout(long taskId, unsigned long delay, unsigned long key2, unsigned long key3);
  int DeleteTimeout(long taskId, unsigned long key2, unsigned long key3, unsigned long mask);
  // Enters the heap lock and returns the heap; ReleaseTimeoutHeap leaves the lock. Its due
  // times count milliseconds from a point the queue chooses, not the tick count.
  CTimeoutHeap* GetTimeoutHeap();
  void ReleaseTimeoutHeap();

  int AddTask(CTask* task);
  int RemoveTask(CTask* task);
  // The task with a reference added for the caller, or null.
  CTask* GetTask(long taskId);
  // Ids in ascending order, at most capacity of them; returns how many were written.
  int GetTaskIds(long* ids, long capacity);
  int GetTaskCount();

 protected:
  // Dequeues one packet: 1 when one came (a failed operation's error in *error), 0 when the
  // wait elapsed or the port failed.
  int GetCompletionTaskId(long* taskId, unsigned long* error, unsigned long* bytes,
                          CTaskOverlapped** overlapped, unsigned long milliseconds);

  kestrum::tasks::TaskMap* m_pTaskMap;  // task id to task, ascending; one reference per task
  CRITICAL_SECTION m_csTaskMap;
  HANDLE m_hCompletionPort;
  int m_nWorkThreadCount;
  CWorkThread** m_ppWorkThreads;
  CRITICAL_SECTION m_csTimeoutHeap;
  CTimeoutHeap* m_pTimeoutHeap;
  CTaskOverlappedPoolEx<CSignalOverlapped>* m_pSignalPool;

 private:
  // Milliseconds since Create, advanced by the wrap-aware difference of tick counts; moves the
  // heap's time base forward when it nears 2^30. Caller holds m_csTimeoutHeap.
  ULONGLONG Now();
  // One pass over the due time-outs; returns how long the worker may wait for a packet.
  DWORD FireDueTimeouts(CWorkThread* worker);
  void StopWorkers(int count);
  // Cancels the pending operations of every attached handle, whose packets then reach the port
  // while it is still open, so that their records are released; true when any was pending.
  bool CancelAttachedIo();

  ULONGLONG m_ullTicks;   // milliseconds since Create
  DWORD m_dwLastTick;     // the tick count when m_ullTicks was last advanced
  ULONGLONG m_ullBase;    // m_ullTicks at the heap's due time 0
  // The handles attached to the port, whose pending operations Destroy cancels; guarded by
  // m_csTaskMap.
  kestrum::tasks::HandleList* m_pAttachedHandles;

  friend class CWorkThread;
};
