// A bounded lock-free queue of values for many producers and many consumers (Dmitry Vyukov's):
// each cell's sequence number says whether it waits for a value or for a taker, so a cell is
// never filled or emptied twice and nothing suffers from ABA. Producers and consumers move
// positions of their own, on separate cache lines.
//
// Threads: any for Push and Pop. A value pushed is seen by a Pop that starts after the push
// returned, unless an earlier push that has reserved its cell has not finished: Pop stops at the
// first cell not yet filled.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace kestrum::tasks {

template <class T>
class BoundedQueue {
 public:
  BoundedQueue() = default;
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Makes room for `size` values (a power of two). False when memory runs out.
  bool Create(size_t size) {
    cells_.reset(new (std::nothrow) Cell[size]);
    if (!cells_) return false;
    mask_ = size - 1;
    for (size_t i = 0; i < size; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    return true;
  }
  bool created() const { return cells_ != nullptr; }

  // Stores `value` (after `before(value)`, run once the cell is reserved and before a taker can
  // see it); false when the queue is full.
  template <class Before>
  bool Push(const T& value, Before before) {
    size_t position = put_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & mask_];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
      if (lead == 0) {
        if (put_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          before(value);
          cell.value = value;
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lead < 0) {
        return false;
      } else {
        position = put_.load(std::memory_order_relaxed);
      }
    }
  }
  bool Push(const T& value) {
    return Push(value, [](const T&) {});
  }

  // False when the queue is empty.
  bool Pop(T* value) {
    size_t position = take_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & mask_];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto lead = static_cast<std::ptrdiff_t>(sequence - (position + 1));
      if (lead == 0) {
        if (take_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          *value = cell.value;
          cell.sequence.store(position + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (lead < 0) {
        return false;
      } else {
        position = take_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<size_t> sequence{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> put_{0};
  alignas(64) std::atomic<size_t> take_{0};
};

}  // namespace kestrum::tasks
