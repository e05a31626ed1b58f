// The free list of a record pool: a FIFO ring of record pointers that grows and never shrinks.
#pragma once

#include <cstddef>
#include <new>

class CTaskOverlapped;

namespace kestrum::tasks {

// Not locked: the pool that owns it holds its critical section around every call.
class RecordRing {
 public:
  RecordRing() = default;
  ~RecordRing() { delete[] slots_; }
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  // False when the ring is full and cannot grow.
  bool PushBack(CTaskOverlapped* record) {
    if (count_ == capacity_ && !Grow()) return false;
    slots_[(head_ + count_) % capacity_] = record;
    ++count_;
    return true;
  }

  CTaskOverlapped* PopFront() {
    if (count_ == 0) return nullptr;
    CTaskOverlapped* record = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return record;
  }

  size_t size() const { return count_; }

 private:
  bool Grow() {
    const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto* slots = new (std::nothrow) CTaskOverlapped*[capacity];
    if (slots == nullptr) return false;
    for (size_t i = 0; i < count_; ++i) slots[i] = slots_[(head_ + i) % capacity_];
    delete[] slots_;
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
    return true;
  }

  CTaskOverlapped** slots_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace kestrum::tasks
