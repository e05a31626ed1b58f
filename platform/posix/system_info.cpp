// Processor count, the process's affinity and memory geometry.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/internal.h"

void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
#elif defined(__i386__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwProcessorType = 586;  // PROCESSOR_INTEL_PENTIUM
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(65536));
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(static_cast<uintptr_t>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFFull : 0x7FFEFFFFul));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1u;
  const DWORD mask_bits = info->dwNumberOfProcessors < 8 * sizeof(DWORD_PTR)
                              ? info->dwNumberOfProcessors
                              : static_cast<DWORD>(8 * sizeof(DWORD_PTR));
  info->dwActiveProcessorMask =
      mask_bits == 8 * sizeof(DWORD_PTR) ? ~DWORD_PTR{0} : (DWORD_PTR{1} << mask_bits) - 1;
}

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
  if (process != GetCurrentProcess() || processMask == nullptr || systemMask == nullptr) {
    kestrum::platform::SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    kestrum::platform::SetError(kestrum::platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  DWORD_PTR mask = 0;
  for (unsigned i = 0; i < 8 * sizeof(DWORD_PTR); ++i) {
    if (CPU_ISSET(i, &set)) mask |= DWORD_PTR{1} << i;
  }
  *processMask = mask;
  *systemMask = info.dwActiveProcessorMask;
  return TRUE;
}
