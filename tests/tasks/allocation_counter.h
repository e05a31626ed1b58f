// Counts the allocations made through operator new while an AllocationCounter lives.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrum::test {

extern std::atomic<size_t> g_allocations;

class AllocationCounter {
 public:
  AllocationCounter() : start_(g_allocations.load()) {}
  size_t Count() const { return g_allocations.load() - start_; }

 private:
  size_t start_;
};

}  // namespace kestrum::test
