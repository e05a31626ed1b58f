#include "engine/send_queue.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "fec/packet_header.h"

namespace kestrum {

namespace {

uint32_t SlotWord(const uint8_t* slot, int word) { return ReadLE32(slot + 4 * word); }
void SetSlotWord(uint8_t* slot, int word, uint32_t value) { WriteLE32(slot + 4 * word, value); }

}  // namespace

CSendQueue::~CSendQueue() { Destroy(); }

int CSendQueue::Create(int maxLength, int slotCount) {
  Destroy();
  if (maxLength < 0 || slotCount <= 0) return 0;
  const size_t slotSize = static_cast<size_t>(maxLength) + kSlotHeaderSize;
  if (slotSize > SIZE_MAX / static_cast<size_t>(slotCount)) return 0;
  m_pSlotMemory = new (std::nothrow) uint8_t[slotSize * slotCount];
  m_ppListMemory = new (std::nothrow) uint8_t*[2 * static_cast<size_t>(slotCount)];
  if (m_pSlotMemory == nullptr || m_ppListMemory == nullptr) {
    Destroy();
    return 0;
  }
  m_FreeSlots = _SLOT_LIST{m_ppListMemory, slotCount, 0, 0};
  m_QueuedSlots = _SLOT_LIST{m_ppListMemory + slotCount, slotCount, 0, 0};
  for (int i = 0; i < slotCount; ++i) m_FreeSlots.PushBack(m_pSlotMemory + slotSize * i);
  m_nMaxLength = maxLength;
  return 1;
}

int CSendQueue::Push(const void* data, unsigned short length, int first, int last, int syncPoint) {
  if (m_FreeSlots.m_nCount == 0 || length > m_nMaxLength) return 0;
  uint8_t* slot = m_FreeSlots.PopFront();
  SetSlotWord(slot, 0, length);
  SetSlotWord(slot, 1, static_cast<uint32_t>(first));
  SetSlotWord(slot, 2, static_cast<uint32_t>(last));
  SetSlotWord(slot, 3, static_cast<uint32_t>(syncPoint));
  if (length != 0) memcpy(slot + kSlotHeaderSize, data, length);
  m_QueuedSlots.PushBack(slot);
  return 1;
}

int CSendQueue::Pop(void* dest, int& length, int& first, int& last, int& syncPoint) {
  if (m_QueuedSlots.m_nCount == 0) return 0;
  uint8_t* slot = m_QueuedSlots.PopFront();
  length = static_cast<int>(SlotWord(slot, 0));
  first = static_cast<int>(SlotWord(slot, 1));
  last = static_cast<int>(SlotWord(slot, 2));
  syncPoint = static_cast<int>(SlotWord(slot, 3));
  if (length != 0) memcpy(dest, slot + kSlotHeaderSize, static_cast<size_t>(length));
  m_FreeSlots.PushBack(slot);
  return 1;
}

int CSendQueue::PeekLength() const {
  if (m_QueuedSlots.m_nCount == 0) return -1;
  return static_cast<int>(SlotWord(m_QueuedSlots.Front(), 0));
}

void CSendQueue::Destroy() {
  m_FreeSlots = _SLOT_LIST{};
  m_QueuedSlots = _SLOT_LIST{};
  delete[] m_ppListMemory;
  m_ppListMemory = nullptr;
  delete[] m_pSlotMemory;
  m_pSlotMemory = nullptr;
  m_nMaxLength = 0;
}

}  // namespace kestrum
