// Counts allocations; see allocation_counter.h. Without a sanitizer the global operator new and
// delete are replaced. A sanitizer that brings its own allocator (address, thread, memory)
// defines operator new itself, and clang links that runtime statically, so a second definition
// would not link: there its allocation hook counts instead, which sees every user allocation,
// operator new and malloc alike.
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KESTRUM_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUM_SANITIZER_ALLOCATOR 1
#endif

#if defined(KESTRUM_SANITIZER_ALLOCATOR)
// As <sanitizer/allocator_interface.h> declares it; gcc's runtimes have it without the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<uint64_t> g_total{0};
thread_local uint64_t t_count = 0;

void Count() {
  g_total.fetch_add(1, std::memory_order_relaxed);
  ++t_count;
}

#if defined(KESTRUM_SANITIZER_ALLOCATOR)

void CountHook(const volatile void*, size_t) { Count(); }
void FreeHook(const volatile void*) {}

// Installed while this file's statics are made, before main.
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(CountHook, FreeHook);

#else

void* Allocate(std::size_t size) {
  Count();
  if (size == 0) size = 1;
  return std::malloc(size);
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  Count();
  std::size_t a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  if (size == 0) size = 1;
#if defined(_WIN32)
  return _aligned_malloc(size, a);
#else
  void* p = nullptr;
  return posix_memalign(&p, a, size) == 0 ? p : nullptr;
#endif
}

void FreeAligned(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

#endif

}  // namespace

namespace kestrum::testing {

uint64_t TotalAllocationCount() { return g_total.load(std::memory_order_relaxed); }
uint64_t ThreadAllocationCount() { return t_count; }

ScopedAllocationCounter::ScopedAllocationCounter(Scope scope) : m_scope(scope), m_start(Now()) {}

uint64_t ScopedAllocationCounter::Now() const {
  return m_scope == Scope::kAllThreads ? TotalAllocationCount() : ThreadAllocationCount();
}

uint64_t ScopedAllocationCounter::Count() const { return Now() - m_start; }

void ScopedAllocationCounter::Restart() { m_start = Now(); }

}  // namespace kestrum::testing

#if !defined(KESTRUM_SANITIZER_ALLOCATOR)

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }

#endif
