// Critical sections: recursive mutexes in the caller's CRITICAL_SECTION storage.
#include <pthread.h>

#include <new>

#include "platform/posix/internal.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION must hold a pthread mutex");

namespace {
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
  return reinterpret_cast<pthread_mutex_t*>(section->opaque);
}
}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (section->opaque) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(MutexOf(section)); }
// A section held by another thread is usually left within a microsecond or two: where a core is
// free (spin.cpp), trying again for a little while costs less than sleeping in the kernel and
// being woken, as Windows's sections spin before they wait.
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
  constexpr uint64_t kSpinNs = 2000;
  pthread_mutex_t* mutex = MutexOf(section);
  if (pthread_mutex_trylock(mutex) == 0) return;
  if (kestrum::platform::SpinLimitNs() > 0 &&
      kestrum::platform::SpinUntil([mutex] { return pthread_mutex_trylock(mutex) == 0; }, kSpinNs)) {
    return;
  }
  pthread_mutex_lock(mutex);
}
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(MutexOf(section)); }
