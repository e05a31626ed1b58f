// Tells a test whether it runs under Wine, for the few Windows behaviours Wine does not give.
#pragma once

#if defined(_WIN32)
#include "platform/platform.h"
#endif

namespace kestrum::test {

inline bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kestrum::test
