// Spinning before a wait: where the process has processors to spare, an engine thread that ran
// out of work looks for more for a while before it blocks, because waking a thread whose
// processor has gone idle costs tens of microseconds on many systems (a virtual machine's
// processor must be rescheduled by its host), which is more than the wire takes.
#pragma once

#include <stdint.h>

namespace kestrum {

// Whether the calling process may run on enough processors that a spinning engine thread
// takes none from the application, the other engine threads or the network stack. Read once.
bool SpinningPays();

// Packets that come closer than this are taken by a thread that spun for them: no wake-up each.
constexpr int64_t kLongestSpinUs = 500;
// kLongestSpinUs in performance-counter ticks where spinning pays, else 0.
int64_t LongestSpinTicks();

// How long one thread spins before it blocks, learnt from the gaps it waited through: after a
// gap the spin would have covered, it spins up to the longest spin again; after one it would
// not have, half as long as before, so that a stream that goes quiet stops spinning soon. All
// times are in performance-counter ticks. Threads: the one thread that waits.
class CSpinBudget {
 public:
  // longest 0 never spins.
  explicit CSpinBudget(int64_t longest = 0) : m_nLongest(longest), m_nLimit(longest) {}
  void SetLongest(int64_t longest) { m_nLongest = m_nLimit = longest; }
  // How long to spin now, for a wait of at most `timeout` ticks.
  int64_t Limit(int64_t timeout) const { return m_nLimit < timeout ? m_nLimit : timeout; }
  // The wait ended after `gap` ticks with work (not at its time-out).
  void Ended(int64_t gap) { m_nLimit = gap <= m_nLongest ? m_nLongest : m_nLimit / 2; }
  // The wait reached its time-out: nothing came to spin for.
  void TimedOut() { m_nLimit /= 2; }

 private:
  int64_t m_nLongest;
  int64_t m_nLimit;
};

}  // namespace kestrum
