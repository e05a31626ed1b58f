// Holds a critical section for one scope.
#pragma once

#include "platform/platform.h"

namespace kestrum {

class CScopedLock {
 public:
  explicit CScopedLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
  ~CScopedLock() { LeaveCriticalSection(&m_section); }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

}  // namespace kestrum
