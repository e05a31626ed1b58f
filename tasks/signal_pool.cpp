#include "tasks/signal_pool.h"

#include <new>
#include <typeinfo>

namespace kestrum::tasks {

SignalPool::~SignalPool() {
  // The ring's records go first; the base's destructor deletes those of its list.
  CTaskOverlapped* record = nullptr;
  while (ring_.created() && ring_.Pop(&record)) Discard(record);
}

int SignalPool::Create(size_t prefill) {
  if (ring_.created()) return 1;
  if (!CTaskOverlappedPool::Create() || !ring_.Create(kRingSize)) return 0;
  for (size_t i = 0; i < prefill && i < kRingSize; ++i) {
    auto* record = new (std::nothrow) CSignalOverlapped(this);
    if (record == nullptr) return 0;
    record->Release();  // into the ring, with the pool's reference
  }
  return 1;
}

CSignalOverlapped* SignalPool::Take() {
  CTaskOverlapped* record = nullptr;
  if (ring_.created() && ring_.Pop(&record)) return static_cast<CSignalOverlapped*>(record);
  if (spilled_.load(std::memory_order_relaxed) == 0) return nullptr;
  CSignalOverlapped* spilled = Get();
  if (spilled != nullptr) spilled_.fetch_sub(1, std::memory_order_relaxed);
  return spilled;
}

long SignalPool::Put(CTaskOverlapped* record) {
  if (record == nullptr || typeid(*record) != typeid(CSignalOverlapped)) return 0;
  long count = 0;
  // The pool's reference is taken before a taker can see the record.
  if (ring_.created() && ring_.Push(record, [&count](CTaskOverlapped* r) { count = r->AddRef(); })) return count;
  count = CTaskOverlappedPool::Put(record);
  if (count != 0) spilled_.fetch_add(1, std::memory_order_relaxed);
  return count;
}

}  // namespace kestrum::tasks
