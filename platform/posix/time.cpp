// Tick count, performance counter and Sleep over the monotonic clock.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/test_hooks.h"

namespace kestrum::platform {
namespace {
std::atomic<uint64_t> g_tick_shift{0};

uint64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
}  // namespace

uint64_t MonotonicMs() { return MonotonicNs() / 1000000u; }

}  // namespace kestrum::platform

using namespace kestrum::platform;

void kestrum::testing::ShiftTickCount(uint32_t offsetMs) { g_tick_shift += offsetMs; }

ULONGLONG WINAPI GetTickCount64() { return MonotonicMs() + g_tick_shift.load(); }
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  count->QuadPart = static_cast<LONGLONG>(MonotonicNs());
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000000;
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) {
      timespec hour{3600, 0};
      nanosleep(&hour, nullptr);
    }
  }
  timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec left;
  while (nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
}

BOOL WINAPI SwitchToThread() {
  sched_yield();
  return FALSE;
}
