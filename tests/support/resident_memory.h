// Resident memory of the test process, for loose bounds on what a test's work touches.
#pragma once

#include <stdio.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kestrum::test {

// Resident bytes of this process, or -1 where /proc is not there (the Windows lane).
inline long long ResidentBytes() {
  FILE* file = fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  long long pages = 0, resident = 0;
  const int read = fscanf(file, "%lld %lld", &pages, &resident);
  fclose(file);
#if defined(_WIN32)
  const long long pageSize = 4096;
#else
  const long long pageSize = sysconf(_SC_PAGESIZE);
#endif
  return read == 2 ? resident * pageSize : -1;
}

}  // namespace kestrum::test
