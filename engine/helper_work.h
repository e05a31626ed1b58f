// What the keyed sender's sealer and the keyed receiver's verifier share with their helper
// threads: numbered work that one thread publishes and any thread may claim, each number once,
// and a helper's sleep that costs the publishing thread no system call while the helper is
// awake.
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/wait_without_spin.h"

namespace kestrum {

// Threads: Reset, Publish and ClaimAll on the publishing thread; Claim and Left on any. Each
// count on a line of its own: helpers poll the published one and every thread claims.
class CClaimedWork {
 public:
  void Reset() {
    m_qwPosted.store(0);
    m_qwClaimed.store(0);
  }
  uint64_t Posted() const { return m_qwPosted.load(std::memory_order_relaxed); }
  // Makes every number below `end` claimable.
  void Publish(uint64_t end) { m_qwPosted.store(end, std::memory_order_seq_cst); }
  // Claims every number below `end` for the caller before it is published: a claim another
  // thread still tries names an earlier number, which the exchange no longer holds.
  void ClaimAll(uint64_t end) { m_qwClaimed.store(end, std::memory_order_seq_cst); }
  // Claims the next published number below `end` into *number; false when none is left.
  bool Claim(uint64_t end, uint64_t* number) {
    uint64_t next = m_qwClaimed.load(std::memory_order_acquire);
    for (;;) {
      if (next >= end || next >= m_qwPosted.load(std::memory_order_acquire)) return false;
      if (m_qwClaimed.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        *number = next;
        return true;
      }
    }
  }
  // Whether a published number is still unclaimed.
  bool Left() const {
    return m_qwClaimed.load(std::memory_order_seq_cst) < m_qwPosted.load(std::memory_order_seq_cst);
  }

 private:
  alignas(64) std::atomic<uint64_t> m_qwPosted{0};
  alignas(64) std::atomic<uint64_t> m_qwClaimed{0};
};

// A helper's sleep: it says it sleeps, looks for work once more and only then blocks, so that
// a publisher wakes it only when it said so. Threads: Open and Close on the controlling thread
// while the helper does not run; Sleep on the helper; WakeIfAsleep and Wake on any.
class CHelperSleep {
 public:
  ~CHelperSleep() { Close(); }
  bool Open() {
    Close();
    m_bSleeping.store(false);
    m_hWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    return m_hWake != nullptr;
  }
  void Close() {
    if (m_hWake != nullptr) CloseHandle(m_hWake);
    m_hWake = nullptr;
  }
  // Blocks until woken unless `workLeft()` holds once the sleep is announced; true when it
  // blocked. The helper has spun as long as it should: the wait does not spin again.
  template <typename WorkLeft>
  bool Sleep(WorkLeft workLeft) {
    m_bSleeping.store(true, std::memory_order_seq_cst);
    // Work published before the flag was seen would otherwise wait for the next wake-up; a
    // wake given meanwhile leaves the event set.
    const bool blocks = !workLeft();
    if (blocks) WaitForMultipleObjectsWithoutSpin(1, &m_hWake, FALSE, INFINITE);
    m_bSleeping.store(false, std::memory_order_relaxed);
    return blocks;
  }
  // After publishing: wakes the helper if it sleeps.
  void WakeIfAsleep() {
    if (m_bSleeping.load(std::memory_order_seq_cst)) {
      m_bSleeping.store(false, std::memory_order_relaxed);
      SetEvent(m_hWake);
    }
  }
  // Whatever the helper does, as when it is to stop.
  void Wake() { SetEvent(m_hWake); }

 private:
  std::atomic<bool> m_bSleeping{false};
  HANDLE m_hWake = nullptr;
};

}  // namespace kestrum
