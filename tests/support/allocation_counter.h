// Counts the program's calls of the global operator new (every form), so that tests can prove
// that code allocates nothing on a path. Link the `kestrum_test_support` library and use the
// scoped counter; the replacement operators come with it. Under a sanitizer with its own
// allocator, malloc and its kin are counted as well (see allocation_counter.cpp).
#pragma once

#include <cstdint>

namespace kestrum::testing {

// Allocations so far: on every thread, and on the calling thread only.
uint64_t TotalAllocationCount();
uint64_t ThreadAllocationCount();

// Snapshot on construction; Count() is what was allocated since. Thread-safe to read; the
// ThisThread form ignores other threads (for example a runner's own bookkeeping).
class ScopedAllocationCounter {
 public:
  enum class Scope { kAllThreads, kThisThread };
  explicit ScopedAllocationCounter(Scope scope = Scope::kThisThread);
  ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
  ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

  uint64_t Count() const;
  // Starts counting again from now.
  void Restart();

 private:
  uint64_t Now() const;

  Scope m_scope;
  uint64_t m_start;
};

}  // namespace kestrum::testing
