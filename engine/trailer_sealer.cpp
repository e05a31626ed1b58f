/*
 * Keeps posted datagrams as jobs in a ring of slots, from which the send thread and a helper
 * thread claim them and write their tags. Post only fills a slot, Publish makes the jobs claimable
 * and wakes a sleeping helper, and Complete seals what is unclaimed and then waits for the rest.
 * Both threads seal through SealNext, each with its own MAC key.
 */
#include "engine/trailer_sealer.h"

#include "engine/spin_wait.h"
#include "platform/cpu_relax.h"

namespace kestrum {

bool CTrailerSealer::Open(const CStreamKey& key) {
  Close();
  if (!key.IsSet()) return false;
  m_pSendKey = CreateMacKey(key.Data(), key.Length());
  m_pHelperKey = CreateMacKey(key.Data(), key.Length());
  if (m_pSendKey == nullptr || m_pHelperKey == nullptr) {
    Close();
    return false;
  }
  // A slot's mark is its datagram's number + 1, so zero means nothing sealed yet, even for
  // datagram 0.
  for (auto& sealed : m_Sealed) sealed.store(0);
  m_Work.Reset();
  m_qwStaged = 0;
  m_qwCompleted = 0;
  m_bFailed.store(false);
  m_bStop.store(false);
  if (m_Sleep.Open()) m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
  // The handle is still null from Close if the sleep object failed to open, so this one test
  // covers both failures.
  if (m_hThread == nullptr) {
    Close();
    return false;
  }
  return true;
}

void CTrailerSealer::Close() {
  if (m_hThread != nullptr) {
    // Set before the wake, so that the woken helper finds it. The keys are destroyed only after
    // the wait, since the helper may still be sealing with its own.
    m_bStop.store(true);
    m_Sleep.Wake();
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_Sleep.Close();
  DestroyMacKey(m_pSendKey);
  DestroyMacKey(m_pHelperKey);
  m_pSendKey = nullptr;
  m_pHelperKey = nullptr;
}

uint64_t CTrailerSealer::Post(uint8_t* datagram, size_t length, uint16_t port) {
  return Post(datagram, length, nullptr, 0, datagram + length, port);
}

uint64_t CTrailerSealer::Post(const uint8_t* head, size_t headLength, const uint8_t* rest,
                              size_t restLength, uint8_t* trailer, uint16_t port) {
  // Datagram 128 needs slot 0 again: if nothing is completed yet, Complete(1) finishes datagram 0
  // first.
  const uint64_t number = m_qwStaged;
  // Past kMaxPending the oldest slot is needed again: its tag is made first.
  if (number - m_qwCompleted >= kMaxPending) Complete(number - kMaxPending + 1);
  m_Jobs[number % kMaxPending] = _JOB{head, headLength, rest, restLength, trailer, port};
  m_qwStaged = number + 1;
  return number;
}

void CTrailerSealer::Publish() {
  if (m_Work.Posted() == m_qwStaged) return;
  // The work is published before the wake, or the helper could wake, find nothing and sleep again.
  m_Work.Publish(m_qwStaged);
  m_Sleep.WakeIfAsleep();
}

bool CTrailerSealer::SealNext(_MAC_KEY* key, uint64_t end) {
  uint64_t number;
  if (!m_Work.Claim(end, &number)) return false;
  const _JOB& job = m_Jobs[number % kMaxPending];
  const _MAC_PART parts[] = {{job.head, job.headLength}, {job.rest, job.restLength}};
  if (!WriteTrailerTag(key, parts, job.restLength != 0 ? 2 : 1, job.trailer, job.port))
    m_bFailed.store(true, std::memory_order_relaxed);
  // Stored even when the MAC failed, or Complete would wait forever. The release makes the trailer
  // and the failure flag visible to the thread that reads this mark with acquire.
  m_Sealed[number % kMaxPending].store(number + 1, std::memory_order_release);
  return true;
}

bool CTrailerSealer::Complete(uint64_t end) {
  Publish();
  while (SealNext(m_pSendKey, end)) {
  }
  // What is left is being sealed by the helper: a tag's time at most, unless it was preempted.
  for (; m_qwCompleted < end; ++m_qwCompleted) {
    std::atomic<uint64_t>& sealed = m_Sealed[m_qwCompleted % kMaxPending];
    for (int spins = 0; sealed.load(std::memory_order_acquire) != m_qwCompleted + 1; ++spins) {
      if (spins < 1000)
        CpuRelax();
      else
        Sleep(0);
    }
  }
  return !m_bFailed.exchange(false, std::memory_order_relaxed);
}

bool CTrailerSealer::SpinForWork(LONGLONG idleSince) {
  LARGE_INTEGER now;
  for (;;) {
    // Polls 32 times between clock readings, so that new work is noticed without a clock query
    // each time.
    for (int i = 0; i < 32; ++i) {
      if (m_Work.Left() || m_bStop.load(std::memory_order_relaxed)) {
        QueryPerformanceCounter(&now);
        m_Spin.Ended(now.QuadPart - idleSince);
        return true;
      }
      CpuRelax();
    }
    QueryPerformanceCounter(&now);
    if (now.QuadPart - idleSince >= m_Spin.Limit(INT64_MAX)) return false;
  }
}

DWORD WINAPI CTrailerSealer::ThreadEntry(LPVOID self) {
  static_cast<CTrailerSealer*>(self)->Run();
  return 0;
}

void CTrailerSealer::Run() {
  // Where no processor is to spare the spin would take the send thread's.
  m_Spin.SetLongest(LongestSpinTicks());
  while (!m_bStop.load(std::memory_order_relaxed)) {
    if (SealNext(m_pHelperKey, UINT64_MAX)) continue;
    LARGE_INTEGER idle;
    QueryPerformanceCounter(&idle);
    if (SpinForWork(idle.QuadPart)) continue;
    if (!m_Sleep.Sleep([this] { return m_Work.Left() || m_bStop.load(std::memory_order_seq_cst); })) continue;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Counted from before the spin, so the budget learns the whole gap, spin and sleep together.
    m_Spin.Ended(now.QuadPart - idle.QuadPart);
  }
}

}  // namespace kestrum
