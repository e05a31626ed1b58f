// How long a wait may spin before it blocks.
//
// Waking a blocked thread costs a system call on each side and a pass through the scheduler,
// tens of microseconds when the woken core was idle. A wait whose answer comes within
// microseconds (a request run by another thread, a lookup answered from the hosts file) is
// answered sooner by a waiter that watches for it a little first. That pays only where the
// answering thread has a processor of its own: the process must be allowed more than two
// processors, or the spinner takes the core its answer needs (two threads of one round trip on
// two cores). The mask is read once, at the first wait.
#include <sched.h>

#include "platform/posix/internal.h"
#include "platform/spin_setting.h"
#include "platform/test_hooks.h"

namespace kestrum::platform {
namespace {

// Long enough to cover a wake-up of a thread on another core and a hosts-file lookup; short
// enough that a wait which does block has wasted little.
constexpr uint64_t kSpinNs = 50000;

std::atomic<int> g_forced{-1};  // -1: decided by the affinity mask

uint64_t FromAffinity() {
  if (!SpinningAllowed()) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set) > 2 ? kSpinNs : 0;
}

}  // namespace

uint64_t SpinLimitNs() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced >= 0) return forced > 1 ? uint64_t{1000} * static_cast<uint64_t>(forced) : forced != 0 ? kSpinNs : 0;
  static const uint64_t limit = FromAffinity();
  return limit;
}

}  // namespace kestrum::platform

namespace kestrum::testing {

void SetSpinBeforeBlocking(int mode) {
  kestrum::platform::g_forced.store(mode < 0 ? -1 : mode, std::memory_order_relaxed);
}

}  // namespace kestrum::testing
