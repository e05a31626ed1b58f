/// @file
/// A min-heap of pending time-outs: each entry is a due time and three keys that name it; and the
/// clock its owners keep their due times in.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kestrum_api.h"

/// One pending time-out. The due time is the sort key; the keys identify the time-out to its
/// owner (the task queue stores the task id in the first).
struct _HEAP_ENTRY {
  /// The due time, in the owner's unit (the task queue: milliseconds from its own origin).
  unsigned int dwDueTime;
  /// First key (the task queue: the task id).
  unsigned int dwKey1;
  /// Second key.
  unsigned int dwKey2;
  /// Third key.
  unsigned int dwKey3;
};

/// Implicit 1-based binary heap of entry pointers: slot 0 is unused, slot i has its children at
/// 2i and 2i + 1. Entries live in blocks that are kept until Destroy, so sifting moves pointers
/// and an insert allocates only when the heap grows. Due times compare as plain unsigned 32-bit
/// numbers; the heap knows nothing of clocks. Results: 1 success, 0 failure unless said.
///
/// No lock inside: the owner guards every call, and every use of a pointer Extract returned,
/// with a lock of its own.
class KESTRUM_API CTimeoutHeap {
 public:
  /// Creates the heap at once, as Create does.
  /// @param result receives Create's result (1 or 0) when not null.
  /// @param initialSize slots to allocate now; @param maximumSize the most slots ever; @param
  /// incrementSize slots added when the heap grows. See Create.
  explicit CTimeoutHeap(int* result = nullptr, int initialSize = 1024, int maximumSize = 0x7fffffff,
                        int incrementSize = 1024);
  virtual ~CTimeoutHeap();
  /// The heap owns its entry blocks and items array: a memberwise copy would free them twice.
  CTimeoutHeap(const CTimeoutHeap&) = delete;
  CTimeoutHeap& operator=(const CTimeoutHeap&) = delete;

  /// Allocates the heap. Sizes below 2 are raised to 2, a maximum below the initial size to the
  /// initial size.
  /// @param initialSize slots to allocate now, slot 0 included.
  /// @param maximumSize the most slots the heap may grow to.
  /// @param incrementSize slots added each time the heap is full.
  /// @return 1, also at once on a heap already created; 0 when memory runs out.
  int Create(int initialSize, int maximumSize, int incrementSize);
  /// Frees all storage; the heap may be created again.
  void Destroy();
  /// Adds up to n slots, never beyond the maximum; returns the number added.
  int IncrementSize(int n);

  /// 0 when the heap is full at its maximum size or not created.
  int Insert(unsigned long dueTime, unsigned long key1, unsigned long key2, unsigned long key3);
  /// Copies out the earliest entry into those of the pointers that are not null, and leaves it.
  /// @return 1; 0, with nothing written, when the heap is empty.
  int PeekMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2, unsigned long* key3);
  /// Copies out the earliest entry as PeekMin does, and removes it.
  /// @return 1; 0, with nothing written, when the heap is empty.
  int ExtractMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2, unsigned long* key3);
  /// Removes every entry whose selected keys all match (mask bit 0: key1, bit 1: key2, bit 2:
  /// key3); 1 when at least one was removed. A mask selecting no key removes nothing.
  int Delete(unsigned long key1, unsigned long key2, unsigned long key3, unsigned long mask);
  /// The four-argument form with the missing keys 0 and the mask 1, 3 or 7: Delete(key1, 0, 0, 1)
  /// removes the entries whose first key matches.
  int Delete(unsigned long key1);
  /// Delete(key1, key2, 0, 3): the entries whose first two keys match.
  int Delete(unsigned long key1, unsigned long key2);
  /// Delete(key1, key2, key3, 7): the entries whose three keys match.
  int Delete(unsigned long key1, unsigned long key2, unsigned long key3);
  /// Empties the heap and keeps its storage.
  void DeleteAll();

  /// @return the entries in the heap.
  int GetCount() const;
  /// Slots allocated, slot 0 included.
  int GetSize() const;

 protected:
  /// @cond KESTRUM_INTERNAL
  /// Removes the entry at slot index and returns it (valid until the next insert), or null.
  _HEAP_ENTRY* Extract(int index);
  void SwapEntry(int a, int b);
  /// Moves every due time back by `amount`, earlier ones to 0; keeps the heap order.
  void MoveBack(unsigned int amount);
  /// Sift a slot up or down; each returns the slot where the entry came to rest.
  int ForwardAdjustment(int index);
  int BackwardAdjustment(int index);

  int m_nIncrementSize;
  int m_nMaximumSize;
  int m_nCount;  ///< next free slot: entries occupy 1 .. m_nCount - 1
  int m_nSize;   ///< slots allocated, slot 0 included
  _HEAP_ENTRY** m_ppItems;
  std::vector<_HEAP_ENTRY*>* m_pBlockList;  ///< null while not created
  /// The due time of the entry in each slot, beside the pointers, so that sifting compares
  /// within one contiguous array instead of following a pointer per comparison.
  unsigned int* m_pdwDueTimes;

  friend class CTimeoutClock;
  /// @endcond
};

/// The time of a heap's owner (the task queue, the threaded client socket): milliseconds from the
/// owner's own origin, advanced by the wrap-aware difference of GetTickCount readings, so that due
/// times stay right across the tick count's 32-bit wrap. When 2^30 ms have passed since the
/// origin, the origin moves forward and every due time in the heap moves back with it, which keeps
/// due times below 2^32 and the heap's order.
///
/// No lock inside: the owner calls it under the lock that guards its heap.
class KESTRUM_API CTimeoutClock {
 public:
  /// The step of the tick count in milliseconds, and so the least wait for a time-out nearly due:
  /// a shorter one could end before the tick count moved, and the owner would spin. Windows's
  /// tick count moves in steps of 10 to 16 ms; the POSIX one follows the monotonic clock and
  /// moves every millisecond.
#if defined(_WIN32)
  static constexpr unsigned long kTickStepMs = 10;
#else
  static constexpr unsigned long kTickStepMs = 1;
#endif

  CTimeoutClock();
  /// Sets the clock to 0 for `heap`, whose due times are in this clock's milliseconds.
  void Start(CTimeoutHeap* heap);
  /// Milliseconds since Start. May move the heap's due times back (see the class).
  unsigned long long Now();
  /// The wait for a time-out due in `left` milliseconds: `left`, raised to kTickStepMs.
  static unsigned long WaitFor(unsigned long long left);

 private:
  CTimeoutHeap* m_pHeap;
  uint64_t m_ullTicks;    ///< milliseconds since Start
  uint32_t m_dwLastTick;  ///< the tick count when m_ullTicks was last advanced
  uint64_t m_ullBase;     ///< m_ullTicks at the heap's due time 0
};
