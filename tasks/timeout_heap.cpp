#include "tasks/timeout_heap.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {
constexpr uint64_t kMaxAllocation = 0xFFFFFFFFu;  // a 32-bit byte count, as on the 32-bit target
constexpr uint64_t kRebaseAfterMs = 1ull << 30;   // keeps every due time below 2^32

bool Selected(const _HEAP_ENTRY& entry, unsigned int key1, unsigned int key2, unsigned int key3,
              unsigned long mask) {
  return (!(mask & 1) || entry.dwKey1 == key1) && (!(mask & 2) || entry.dwKey2 == key2) &&
         (!(mask & 4) || entry.dwKey3 == key3);
}
}  // namespace

CTimeoutHeap::CTimeoutHeap(int* result, int initialSize, int maximumSize, int incrementSize)
    : m_nIncrementSize(2),
      m_nMaximumSize(2),
      m_nCount(1),
      m_nSize(0),
      m_ppItems(nullptr),
      m_pBlockList(nullptr),
      m_pdwDueTimes(nullptr) {
  const int created = Create(initialSize, maximumSize, incrementSize);
  if (result != nullptr) *result = created;
}

CTimeoutHeap::~CTimeoutHeap() { Destroy(); }

int CTimeoutHeap::Create(int initialSize, int maximumSize, int incrementSize) {
  if (m_pBlockList != nullptr) return 1;
  if (initialSize < 2) initialSize = 2;
  if (incrementSize < 2) incrementSize = 2;
  if (maximumSize < initialSize) maximumSize = initialSize;
  m_nIncrementSize = incrementSize;
  m_nMaximumSize = maximumSize;
  m_nSize = 0;
  m_nCount = 1;
  m_pBlockList = new (std::nothrow) std::vector<_HEAP_ENTRY*>;
  if (m_pBlockList == nullptr || IncrementSize(initialSize) == 0) {
    Destroy();
    return 0;
  }
  return 1;
}

void CTimeoutHeap::Destroy() {
  if (m_pBlockList != nullptr) {
    for (_HEAP_ENTRY* block : *m_pBlockList) delete[] block;
    delete m_pBlockList;
    m_pBlockList = nullptr;
  }
  delete[] m_ppItems;
  m_ppItems = nullptr;
  delete[] m_pdwDueTimes;
  m_pdwDueTimes = nullptr;
  m_nCount = 1;
  m_nSize = 0;
}

int CTimeoutHeap::IncrementSize(int n) {
  if (m_pBlockList == nullptr) return 0;
  if (n > m_nMaximumSize - m_nSize) n = m_nMaximumSize - m_nSize;
  if (n <= 0) return 0;
  const uint64_t slots = static_cast<uint64_t>(m_nSize) + static_cast<uint64_t>(n);
  if (static_cast<uint64_t>(n) * sizeof(_HEAP_ENTRY) > kMaxAllocation ||
      slots * sizeof(_HEAP_ENTRY*) > kMaxAllocation) {
    return 0;
  }
  _HEAP_ENTRY* block = new (std::nothrow) _HEAP_ENTRY[static_cast<size_t>(n)];
  _HEAP_ENTRY** items = new (std::nothrow) _HEAP_ENTRY*[static_cast<size_t>(slots)];
  unsigned int* due_times = new (std::nothrow) unsigned int[static_cast<size_t>(slots)];
  bool listed = false;
  if (block != nullptr && items != nullptr && due_times != nullptr) {
    try {
      m_pBlockList->push_back(block);
      listed = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!listed) {
    delete[] block;
    delete[] items;
    delete[] due_times;
    return 0;
  }
  std::memset(block, 0, sizeof(_HEAP_ENTRY) * static_cast<size_t>(n));
  if (m_nSize > 0) {
    std::memcpy(items, m_ppItems, sizeof(_HEAP_ENTRY*) * static_cast<size_t>(m_nSize));
    std::memcpy(due_times, m_pdwDueTimes, sizeof(unsigned int) * static_cast<size_t>(m_nSize));
  }
  for (int i = 0; i < n; ++i) {
    items[m_nSize + i] = &block[i];
    due_times[m_nSize + i] = 0;
  }
  delete[] m_ppItems;
  m_ppItems = items;
  delete[] m_pdwDueTimes;
  m_pdwDueTimes = due_times;
  m_nSize += n;
  return n;
}

int CTimeoutHeap::Insert(unsigned long dueTime, unsigned long key1, unsigned long key2, unsigned long key3) {
  // A heap never created, or destroyed, has no block list to grow into.
  if (m_pBlockList == nullptr) return 0;
  if (m_ppItems == nullptr || m_nCount == m_nSize) {
    if (IncrementSize(m_nIncrementSize) == 0) return 0;
  }
  _HEAP_ENTRY* entry = m_ppItems[m_nCount];
  entry->dwDueTime = static_cast<unsigned int>(dueTime);
  entry->dwKey1 = static_cast<unsigned int>(key1);
  entry->dwKey2 = static_cast<unsigned int>(key2);
  entry->dwKey3 = static_cast<unsigned int>(key3);
  m_pdwDueTimes[m_nCount] = entry->dwDueTime;
  ForwardAdjustment(m_nCount);
  ++m_nCount;
  return 1;
}

int CTimeoutHeap::PeekMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2,
                          unsigned long* key3) {
  if (m_nCount <= 1) return 0;
  const _HEAP_ENTRY* entry = m_ppItems[1];
  if (dueTime != nullptr) *dueTime = entry->dwDueTime;
  if (key1 != nullptr) *key1 = entry->dwKey1;
  if (key2 != nullptr) *key2 = entry->dwKey2;
  if (key3 != nullptr) *key3 = entry->dwKey3;
  return 1;
}

int CTimeoutHeap::ExtractMin(unsigned long* dueTime, unsigned long* key1, unsigned long* key2,
                             unsigned long* key3) {
  const _HEAP_ENTRY* entry = Extract(1);
  if (entry == nullptr) return 0;
  if (dueTime != nullptr) *dueTime = entry->dwDueTime;
  if (key1 != nullptr) *key1 = entry->dwKey1;
  if (key2 != nullptr) *key2 = entry->dwKey2;
  if (key3 != nullptr) *key3 = entry->dwKey3;
  return 1;
}

int CTimeoutHeap::Delete(unsigned long key1, unsigned long key2, unsigned long key3, unsigned long mask) {
  if ((mask & 7) == 0 || m_nCount <= 1) return 0;
  const auto k1 = static_cast<unsigned int>(key1);
  const auto k2 = static_cast<unsigned int>(key2);
  const auto k3 = static_cast<unsigned int>(key3);
  // Extracting matches one by one during an upward scan can sift the moved last entry up into a
  // slot already scanned, and a match would survive. So the entries kept are packed to the
  // front (removed ones move behind them, every slot still holding its own entry) and the heap
  // is rebuilt bottom-up: one pass, O(n), whatever the number of matches.
  int kept = 1;
  for (int i = 1; i < m_nCount; ++i) {
    if (!Selected(*m_ppItems[i], k1, k2, k3, mask)) {
      if (kept != i) SwapEntry(kept, i);
      ++kept;
    }
  }
  if (kept == m_nCount) return 0;
  m_nCount = kept;
  for (int i = (m_nCount - 1) / 2; i >= 1; --i) BackwardAdjustment(i);
  return 1;
}

int CTimeoutHeap::Delete(unsigned long key1) { return Delete(key1, 0, 0, 1); }
int CTimeoutHeap::Delete(unsigned long key1, unsigned long key2) { return Delete(key1, key2, 0, 3); }
int CTimeoutHeap::Delete(unsigned long key1, unsigned long key2, unsigned long key3) {
  return Delete(key1, key2, key3, 7);
}

void CTimeoutHeap::DeleteAll() { m_nCount = 1; }

int CTimeoutHeap::GetCount() const { return m_nCount - 1; }
int CTimeoutHeap::GetSize() const { return m_nSize; }

_HEAP_ENTRY* CTimeoutHeap::Extract(int index) {
  if (index < 1 || index >= m_nCount) return nullptr;
  const int last = m_nCount - 1;
  SwapEntry(index, last);
  --m_nCount;
  if (index < m_nCount && BackwardAdjustment(index) == index) ForwardAdjustment(index);
  return m_ppItems[last];
}

void CTimeoutHeap::SwapEntry(int a, int b) {
  _HEAP_ENTRY* entry = m_ppItems[a];
  m_ppItems[a] = m_ppItems[b];
  m_ppItems[b] = entry;
  const unsigned int due = m_pdwDueTimes[a];
  m_pdwDueTimes[a] = m_pdwDueTimes[b];
  m_pdwDueTimes[b] = due;
}

// Both sifts carry the moving entry in hand and shift the others into its place, one write
// per level instead of a swap.
int CTimeoutHeap::ForwardAdjustment(int index) {
  _HEAP_ENTRY** items = m_ppItems;
  unsigned int* due = m_pdwDueTimes;
  _HEAP_ENTRY* entry = items[index];
  const unsigned int key = due[index];
  while (index > 1 && key < due[index / 2]) {
    items[index] = items[index / 2];
    due[index] = due[index / 2];
    index /= 2;
  }
  items[index] = entry;
  due[index] = key;
  return index;
}

// On equal children the left one is taken; a parent equal to its smaller child stays.
int CTimeoutHeap::BackwardAdjustment(int index) {
  _HEAP_ENTRY** items = m_ppItems;
  unsigned int* due = m_pdwDueTimes;
  _HEAP_ENTRY* entry = items[index];
  const unsigned int key = due[index];
  for (;;) {
    int child = 2 * index;
    if (child >= m_nCount) break;
    if (child + 1 < m_nCount && due[child + 1] < due[child]) ++child;
    if (!(due[child] < key)) break;
    items[index] = items[child];
    due[index] = due[child];
    index = child;
  }
  items[index] = entry;
  due[index] = key;
  return index;
}

void CTimeoutHeap::MoveBack(unsigned int amount) {
  for (int i = 1; i < m_nCount; ++i) {
    unsigned int& due = m_ppItems[i]->dwDueTime;
    due = due > amount ? due - amount : 0;
    m_pdwDueTimes[i] = due;  // the copy that sifting compares
  }
}

// ---- CTimeoutClock ----------------------------------------------------------------------------

CTimeoutClock::CTimeoutClock() : m_pHeap(nullptr), m_ullTicks(0), m_dwLastTick(0), m_ullBase(0) {}

void CTimeoutClock::Start(CTimeoutHeap* heap) {
  m_pHeap = heap;
  m_ullTicks = 0;
  m_ullBase = 0;
  m_dwLastTick = GetTickCount();
}

unsigned long long CTimeoutClock::Now() {
  const uint32_t tick = GetTickCount();
  m_ullTicks += static_cast<uint32_t>(tick - m_dwLastTick);  // right across the 32-bit wrap
  m_dwLastTick = tick;
  const uint64_t sinceBase = m_ullTicks - m_ullBase;
  if (sinceBase >= kRebaseAfterMs) {
    if (m_pHeap != nullptr) m_pHeap->MoveBack(static_cast<unsigned int>(sinceBase));
    m_ullBase = m_ullTicks;
  }
  return m_ullTicks - m_ullBase;
}

unsigned long CTimeoutClock::WaitFor(unsigned long long left) {
  return left < kTickStepMs ? kTickStepMs : static_cast<unsigned long>(left);
}
