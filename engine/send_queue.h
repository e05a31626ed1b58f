// The sender's fixed pool of fragment slots between application threads and the send thread.
#pragma once

#include <stdint.h>

namespace kestrum {

// All slots live in one allocation made by Create; Push and Pop only move slot pointers between
// two first-in first-out lists, so queueing never allocates. Not locked itself: every call is
// made with the owning sender's queue lock held.
class CSendQueue {
 public:
  CSendQueue() = default;
  virtual ~CSendQueue();

  // slotCount slots of maxLength bytes each; 0 if the memory cannot be had.
  int Create(int maxLength, int slotCount);
  // Copies a fragment into the first free slot; 0 if none is free or length > maxLength.
  int Push(const void* data, unsigned short length, int first, int last, int syncPoint);
  // Copies the oldest fragment to dest and frees its slot; 0 if nothing is queued.
  int Pop(void* dest, int& length, int& first, int& last, int& syncPoint);
  void Destroy();

  // Length of the oldest queued fragment, or -1 when nothing is queued.
  int PeekLength() const;
  int GetFreeCount() const { return m_FreeSlots.m_nCount; }
  int GetQueuedCount() const { return m_QueuedSlots.m_nCount; }
  int GetMaxLength() const { return m_nMaxLength; }

 private:
  // A slot: four 32-bit words (length, first, last, syncPoint), then m_nMaxLength bytes.
  static constexpr int kSlotHeaderSize = 16;

  // Fixed-capacity ring of slot pointers, first in first out.
  struct _SLOT_LIST {
    uint8_t** m_ppSlots = nullptr;
    int m_nCapacity = 0;
    int m_nHead = 0;
    int m_nCount = 0;

    void PushBack(uint8_t* slot) {
      m_ppSlots[(m_nHead + m_nCount) % m_nCapacity] = slot;
      ++m_nCount;
    }
    uint8_t* Front() const { return m_ppSlots[m_nHead]; }
    uint8_t* PopFront() {
      uint8_t* slot = m_ppSlots[m_nHead];
      m_nHead = (m_nHead + 1) % m_nCapacity;
      --m_nCount;
      return slot;
    }
  };

  CSendQueue(const CSendQueue&) = delete;
  CSendQueue& operator=(const CSendQueue&) = delete;

  int m_nMaxLength = 0;
  uint8_t* m_pSlotMemory = nullptr;
  _SLOT_LIST m_FreeSlots;
  _SLOT_LIST m_QueuedSlots;
  uint8_t** m_ppListMemory = nullptr;  // both lists' pointer arrays
};

}  // namespace kestrum
