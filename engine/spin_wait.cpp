#include "engine/spin_wait.h"

#include "platform/platform.h"
#include "platform/spin_setting.h"

namespace kestrum {
namespace {

// The application's thread, the send thread and the receive thread of one host each keep a
// processor, and the network stack needs one more; with fewer, a spinning thread would take
// the processor the thread it waits for needs.
constexpr int kProcessorsToSpin = 4;

bool CountAffinity() {
  if (!SpinningAllowed()) return false;
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count >= kProcessorsToSpin;
}

}  // namespace

bool SpinningPays() {
  static const bool pays = CountAffinity();
  return pays;
}

int64_t LongestSpinTicks() {
  if (!SpinningPays()) return 0;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return kLongestSpinUs * frequency.QuadPart / 1000000;
}

}  // namespace kestrum
