// The task queue's pool of signal records. A poster takes a record and the worker that handled
// it gives it back, usually on two processors at once: a lock they both took for every signal
// would move between them with each one. The records rest in a lock-free ring instead, taker
// and giver on positions of their own; only a record the full ring cannot hold goes to the
// base's locked list.
//
// Threads: any for Take and Put; Create and the destructor while no other thread uses the pool.
#pragma once

#include <atomic>
#include <cstddef>

#include "tasks/bounded_queue.h"
#include "tasks/task_overlapped.h"

namespace kestrum::tasks {

class SignalPool : public CTaskOverlappedPoolEx<CSignalOverlapped> {
 public:
  SignalPool() = default;
  ~SignalPool() override;
  SignalPool(const SignalPool&) = delete;
  SignalPool& operator=(const SignalPool&) = delete;

  // The ring and the base list, and `prefill` records in the ring, so that a first burst of
  // signals does not allocate one by one. @return 1; 0 when memory runs out.
  int Create(size_t prefill);
  // A record with one reference, the caller's; null when the pool is empty.
  CSignalOverlapped* Take();
  long Put(CTaskOverlapped* record) override;

 private:
  static constexpr size_t kRingSize = 4096;
  BoundedQueue<CTaskOverlapped*> ring_;
  alignas(64) std::atomic<long> spilled_{0};  // records in the base list
};

}  // namespace kestrum::tasks
