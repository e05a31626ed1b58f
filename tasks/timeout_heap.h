// A min-heap of pending time-outs: each entry is a due time and three keys that name it.
#pragma once

#include <vector>

#include "platform/kestrum_api.h"

// One pending time-out. The due time is the sort key; the keys identify the time-out to its
// owner (the task queue stores the task id in the first).
struct _HEAP_ENTRY {
  unsigned int dwDueTime;
  unsigned int dwKey1;
  unsigned int dwKey2;
  unsigned int dwKey3;
};

// Implicit 1-based binary heap of entry pointers: slot 0 is unused, slot i has its children at
// 2i and 2i + 1. Entries live in blocks that are kept until Destroy, so sifting moves pointers
// and an insert allocates only when the heap grows. Due times compare as plain unsigned 32-bit
// numbers; the heap knows nothing of clocks. Results: 1 success, 0 failure unless said.
//
// No lock inside: the owner guards every call, and every use of a pointer Extract returned,
// with a lock of its own.
class KESTRUM_API CTimeoutHeap {
 public:
  explicit CTimeoutHeap(int* result = nullptr, int initialSize = 1024, int maximumSize = 0x7fffffff,
                        int incrementSize = 1024);
  virtual ~CTimeoutHeap();
  // The heap owns its entry blocks and items array: a memberwise copy would free them twice.
  CTimeoutHeap(const CTimeoutHeap&) = delete;
  CTimeoutHeap& operator=(const CTimeoutHeap&) = delete;

  // Sizes below 2 are raised to 2, a maximum below the initial size to the initial size.
  // Returns 1 at once on a heap already created.
  int Create(int initialSize, int maximumSize, int incrementSize);
  // Frees all storage; the heap may be created again.
  void Destroy();
  // Adds up to n slots, never beyond the maximum; returns the number added.
  int IncrementSize(int n);

  // 0 when the heap is full at its maximum size or not created.
  int Insert(unsigned long dueTime, unsigned long key1, unsigned long key2, unsigned long key3);
  // Copy out the earliest entry into the pointers that are not null; 0 (nothing written) when
  // the heap is empty. ExtractMin also removes it.
  int PeekMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2, unsigned long* key3);
  int ExtractMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2, unsigned long* key3);
  // Removes every entry whose selected keys all match (mask bit 0: key1, bit 1: key2, bit 2:
  // key3); 1 when at least one was removed. A mask selecting no key removes nothing.
  int Delete(unsigned long key1, unsigned long key2, unsigned long key3, unsigned long mask);
  // The four-argument form with the missing keys 0 and the mask 1, 3 or 7.
  int Delete(unsigned long key1);
  int Delete(unsigned long key1, unsigned long key2);
  int Delete(unsigned long key1, unsigned long key2, unsigned long key3);
  // Empties the heap and keeps its storage.
  void DeleteAll();

  int GetCount() const;
  // Slots allocated, slot 0 included.
  int GetSize() const;

 protected:
  // Removes the entry at slot index and returns it (valid until the next insert), or null.
  _HEAP_ENTRY* Extract(int index);
  void SwapEntry(int a, int b);
  // Sift a slot up or down; each returns the slot where the entry came to rest.
  int ForwardAdjustment(int index);
  int BackwardAdjustment(int index);

  int m_nIncrementSize;
  int m_nMaximumSize;
  int m_nCount;  // next free slot: entries occupy 1 .. m_nCount - 1
  int m_nSize;   // slots allocated, slot 0 included
  _HEAP_ENTRY** m_ppItems;
  std::vector<_HEAP_ENTRY*>* m_pBlockList;  // null while not created
  // The due time of the entry in each slot, beside the pointers, so that sifting compares
  // within one contiguous array instead of following a pointer per comparison.
  unsigned int* m_pdwDueTimes;
};
