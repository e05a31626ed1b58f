// The connect queue: overlapped connects where the system lacks the connect extension.
#pragma once

#include <vector>

#include "platform/platform.h"
#include "tasks/task_overlapped.h"

// Performs each connect as a non-blocking connect signalled through a socket event, watches the
// events with one thread, and posts each finished connect's record to its task's queue as the
// system would post an overlapped connect's completion. Pending connects are spread over 63
// groups, each with one shared event, so that the thread's one wait covers them all (with its
// wake event, 64 handles).
//
// Threads: the watcher, and any thread that calls Connect. The heap lock guards the groups and
// their entries; m_bRunning is read and written with interlocked operations. Start, Stop and
// deletion are called by one thread while no Connect runs.
class CConnectQueue {
 public:
  static constexpr int kGroupCount = 63;

  // One pending connect. Owns one reference to its record, released when it leaves its group.
  class CSocketEntry {
   public:
    CSocketEntry(SOCKET socket, CIOOverlapped* overlapped);
    virtual ~CSocketEntry();
    CSocketEntry(const CSocketEntry&) = delete;
    CSocketEntry& operator=(const CSocketEntry&) = delete;

    // 1 when the connect has finished: the socket is deselected and the record posted with the
    // result. The group's event is not reset here, so that a connect that finishes meanwhile
    // still wakes the watcher.
    int Check(void* event);
    // Deselects the socket and posts the record with the error (0 for success). Caller holds
    // the heap lock.
    void Finish(DWORD error);

    SOCKET m_hSocket;
    CIOOverlapped* m_pOverlapped;
  };

  // A group of pending connects sharing one manual-reset event.
  class CSocketArray {
   public:
    CSocketArray();
    virtual ~CSocketArray();
    CSocketArray(const CSocketArray&) = delete;
    CSocketArray& operator=(const CSocketArray&) = delete;

    bool Created() const { return m_hEvent != nullptr; }
    // Takes a reference on the record and appends an entry.
    int Add(SOCKET socket, CIOOverlapped* overlapped);
    // Posts and drops every entry whose connect has finished.
    void Process();
    // Posts every entry with the error and drops it.
    void FailAll(DWORD error);
    size_t GetCount() const { return m_entries.size(); }

    HANDLE m_hEvent;
    std::vector<CSocketEntry*> m_entries;  // in order of arrival
  };

  // The groups, kept as a heap by load, and the lock that guards them all.
  class CSocketHeap {
   public:
    CSocketHeap();
    virtual ~CSocketHeap();
    CSocketHeap(const CSocketHeap&) = delete;
    CSocketHeap& operator=(const CSocketHeap&) = delete;

    int CreateGroups();
    void DeleteAll();
    // A group with the fewest pending connects.
    CSocketArray* Front() { return m_heap.front(); }
    void Rebalance();
    void Lock() { EnterCriticalSection(&m_csLock); }
    void Unlock() { LeaveCriticalSection(&m_csLock); }

    std::vector<CSocketArray*> m_heap;    // load order
    CRITICAL_SECTION m_csLock;
    std::vector<CSocketArray*> m_groups;  // creation order, fixed
  };

  CConnectQueue();
  virtual ~CConnectQueue();
  CConnectQueue(const CConnectQueue&) = delete;
  CConnectQueue& operator=(const CConnectQueue&) = delete;

  // 1 when running (also when it already was).
  int Start();
  // Stops the watcher and drops every pending connect: its socket is deselected and its record
  // released, and nothing is posted.
  void Stop();
  // socket, address (network order), port (host order), record prepared by ConnectEx: 0 when
  // connected at once (the completion has been posted), 997 when pending, else the error.
  int Connect(SOCKET socket, unsigned long address, unsigned short port, CIOOverlapped* overlapped);
  virtual DWORD Run();

 protected:
  CSocketHeap* m_pSocketHeap;
  HANDLE m_hThread;
  HANDLE m_hWakeEvent;
  LONG volatile m_bRunning;
};
