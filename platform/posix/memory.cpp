// VirtualAlloc and VirtualFree over anonymous mappings, and PopulateMemory.
//
// Deviation from Windows: the mapping is made without a commit charge (MAP_NORESERVE), so a
// region larger than the memory left is refused only when its pages are touched, not at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/posix/internal.h"
#include "platform/populate_memory.h"

namespace kestrum::platform {
namespace {

constexpr SIZE_T kHugeRegion = SIZE_T{8} << 20;

// The size of every live region, which munmap needs and VirtualFree is not given.
struct RegionTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, size_t> sizes;
};

RegionTable& Regions() {
  static RegionTable* table = new RegionTable;
  return *table;
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (address != nullptr || size == 0 || allocationType != (MEM_RESERVE | MEM_COMMIT) ||
      protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A large region is touched a page at a time as it fills: in huge pages that costs one fault
  // per 2 MiB instead of one per 4 KiB (where the system offers them; a hint only).
  if (size >= kHugeRegion) madvise(region, size, MADV_HUGEPAGE);
  std::lock_guard<std::mutex> lock(Regions().mu);
  Regions().sizes[reinterpret_cast<uintptr_t>(region)] = size;
  return region;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(Regions().mu);
    const auto it = Regions().sizes.find(reinterpret_cast<uintptr_t>(address));
    if (it == Regions().sizes.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // not the base of a region
      return FALSE;
    }
    length = it->second;
    Regions().sizes.erase(it);
  }
  munmap(address, length);
  return TRUE;
}

#ifndef MADV_POPULATE_WRITE  // Linux 5.14
#define MADV_POPULATE_WRITE 23
#endif

void PopulateMemory(void* address, size_t size) {
  if (address == nullptr || size == 0) return;
  // madvise wants a page-aligned start.
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);  // a hint: result ignored
}
