/// @file
/// Reference-counted overlapped records, and the pools they return to.
#pragma once

#include <typeinfo>

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

class CTask;
class CTaskOverlappedPool;
namespace kestrum::tasks {
class RecordRing;
}

/// The record behind every packet of a task queue's completion port: what goes to the system is
/// the OVERLAPPED base, and a dequeued packet's address converts back to the record. The count
/// starts at 1 (the creator's); whoever hands the record to the system or the port takes one
/// more for it. At 0 the record goes back to its pool, or is deleted.
///
/// Threads: any; the count is interlocked, the other fields are unguarded and handed over with
/// the references (the starter of an operation, then the system, then one worker).
class KESTRUM_API CTaskOverlapped : public OVERLAPPED {
 public:
  /// A record with a count of 1 (the creator's) and the OVERLAPPED fields zero.
  /// @param pool the pool the record returns to at a count of 0; null: it is deleted then.
  explicit CTaskOverlapped(CTaskOverlappedPool* pool);
  virtual ~CTaskOverlapped();
  /// A copy would carry the count and the pool of a record it is not.
  CTaskOverlapped(const CTaskOverlapped&) = delete;
  CTaskOverlapped& operator=(const CTaskOverlapped&) = delete;

  /// Takes one more reference. @return the new count.
  virtual long AddRef();
  /// At 0: FinalRelease, then back to the pool (or deleted when there is none, or the pool
  /// refuses it). Returns the new count.
  virtual long Release();

  /// Changes the pool the record returns to (null: deleted at a count of 0).
  void SetPool(CTaskOverlappedPool* pool);
  /// @return the pool the record returns to; null when it is deleted instead.
  CTaskOverlappedPool* GetPool() const;
  /// Records of every class constructed and not yet destroyed, pooled ones included.
  static long GetTotalCount();

 protected:
  /// @cond KESTRUM_INTERNAL
  /// Called once as the count reaches 0, before the record is pooled or deleted.
  virtual void FinalRelease();

  LONG volatile m_lRefCount;
  CTaskOverlappedPool* m_pPool;
  static LONG volatile m_lOverlappedCount;
  /// @endcond
};

/// Three values a task posts to itself. A first value of 0 is reserved: the task queue stops a
/// worker with it.
class KESTRUM_API CSignalOverlapped : public CTaskOverlapped {
 public:
  /// A signal record of a pool, its three values 0.
  explicit CSignalOverlapped(CTaskOverlappedPool* pool);
  /// A signal record of no pool, carrying the three values (@p param1 not 0, which stops a worker).
  CSignalOverlapped(unsigned long param1, unsigned long param2, unsigned long param3);
  ~CSignalOverlapped() override;

  /// First value, handed to CTask::OnSignal.
  DWORD m_dwParam1;
  /// Second value.
  DWORD m_dwParam2;
  /// Third value.
  DWORD m_dwParam3;
};

/// One overlapped socket or file operation. Holds a reference to its task from construction to
/// the final release, so that the task outlives every operation it started.
class KESTRUM_API CIOOverlapped : public CTaskOverlapped {
 public:
  /// The kind of operation a record carries.
  enum IO_TYPE {
    IO_NONE = 0,
    IO_READ = 1,
    IO_WRITE = 2,
    IO_SEND = 3,
    IO_RECEIVE = 4,
    IO_ACCEPT = 5,
    IO_CONNECT = 6,
  };

  /// The task must not be null.
  CIOOverlapped(CTask* task, CTaskOverlappedPool* pool);
  ~CIOOverlapped() override;

  /// Prepares the record for an operation: type, error and bytes cleared, no event, the file
  /// offset (high and low words). Leaves the count and the task alone.
  void Initialize(IO_TYPE type, unsigned long offsetHigh, unsigned long offsetLow);

  /// The operation's kind, set by Initialize.
  IO_TYPE m_nIOType;
  /// The operation's Win32 error at its completion; 0 for success (995: aborted by a close).
  DWORD m_dwError;
  /// The bytes the operation moved, at its completion.
  DWORD m_dwBytes;
  /// The task that started the operation; the record holds a reference to it.
  CTask* m_pTask;

 protected:
  /// @cond KESTRUM_INTERNAL
  /// Drops the task reference.
  void FinalRelease() override;
  /// @endcond
};

/// A locked FIFO free list of records: records leave at the front and come back at the back.
/// The list only grows, so a steady flow of records allocates nothing. A pool must outlive the
/// records that name it.
///
/// Threads: any for Put and GetInternal, which hold the pool's own critical section (the base);
/// Create and Destroy only while no other thread uses the pool.
class KESTRUM_API CTaskOverlappedPool : public CRITICAL_SECTION {
 public:
  CTaskOverlappedPool();
  virtual ~CTaskOverlappedPool();
  /// The pool is its own critical section and owns its records: a copy would delete both twice.
  CTaskOverlappedPool(const CTaskOverlappedPool&) = delete;
  CTaskOverlappedPool& operator=(const CTaskOverlappedPool&) = delete;

  /// Makes the free list. @return 1; 0 when memory runs out.
  int Create();
  /// Deletes the records held; the pool can be created again.
  void Destroy();
  /// Takes a released record (count 0) back with a reference of the pool's own; returns the new
  /// count, or 0 when the pool is not created or cannot hold it (the caller then deletes it).
  virtual long Put(CTaskOverlapped* record);

 protected:
  /// @cond KESTRUM_INTERNAL
  /// The front record with the pool's reference, now the caller's; null when there is none.
  CTaskOverlapped* GetInternal();
  /// Deletes a record taken from the list that its taker cannot use.
  static void Discard(CTaskOverlapped* record);

  kestrum::tasks::RecordRing* m_pFreeList;
  /// @endcond
};

/// A pool of records of one class T.
template <class T>
class CTaskOverlappedPoolEx : public CTaskOverlappedPool {
 public:
  /// Refuses records of another class (Release then deletes them): Get could not hand them out.
  long Put(CTaskOverlapped* record) override {
    if (record == nullptr || typeid(*record) != typeid(T)) return 0;
    return CTaskOverlappedPool::Put(record);
  }

  /// The front record as a T with one reference, the caller's; null when the pool is empty.
  T* Get() {
    for (;;) {
      CTaskOverlapped* record = GetInternal();
      if (record == nullptr) return nullptr;
      if (typeid(*record) == typeid(T)) return static_cast<T*>(record);
      Discard(record);
    }
  }
};
