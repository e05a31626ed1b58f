#include "engine/trailer_sealer.h"

#include "engine/spin_wait.h"
#include "platform/cpu_relax.h"

namespace kestrum {

namespace {

// How long a helper that ran out of work looks for more before it sleeps: a few datagrams' time
// on a busy stream, where a sleep and a wake-up would cost more than the tags it makes.
constexpr LONGLONG kIdleSpinNanoseconds = 20000;

}  // namespace

bool CTrailerSealer::Open(const CStreamKey& key) {
  Close();
  if (!key.IsSet()) return false;
  m_pSendKey = CreateMacKey(key.Data(), key.Length());
  m_pHelperKey = CreateMacKey(key.Data(), key.Length());
  m_hWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (m_pSendKey == nullptr || m_pHelperKey == nullptr || m_hWake == nullptr) {
    Close();
    return false;
  }
  for (auto& sealed : m_Sealed) sealed.store(0);
  m_qwPosted.store(0);
  m_qwClaimed.store(0);
  m_qwCompleted = 0;
  m_bFailed.store(false);
  m_bSleeping.store(false);
  m_bStop.store(false);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  m_llFrequency = frequency.QuadPart;
  m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
  if (m_hThread == nullptr) {
    Close();
    return false;
  }
  return true;
}

void CTrailerSealer::Close() {
  if (m_hThread != nullptr) {
    m_bStop.store(true);
    SetEvent(m_hWake);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_hWake != nullptr) CloseHandle(m_hWake);
  m_hWake = nullptr;
  DestroyMacKey(m_pSendKey);
  DestroyMacKey(m_pHelperKey);
  m_pSendKey = nullptr;
  m_pHelperKey = nullptr;
}

uint64_t CTrailerSealer::Post(uint8_t* datagram, size_t length, uint16_t port) {
  const uint64_t number = m_qwPosted.load(std::memory_order_relaxed);
  // Past kMaxPending the oldest slot is needed again: its tag is made first.
  if (number - m_qwCompleted >= kMaxPending) Complete(number - kMaxPending + 1);
  m_Jobs[number % kMaxPending] = _JOB{datagram, length, port};
  m_qwPosted.store(number + 1, std::memory_order_seq_cst);
  if (m_bSleeping.load(std::memory_order_seq_cst)) {
    m_bSleeping.store(false, std::memory_order_relaxed);
    SetEvent(m_hWake);
  }
  return number;
}

bool CTrailerSealer::SealNext(_MAC_KEY* key, uint64_t end) {
  uint64_t number = m_qwClaimed.load(std::memory_order_acquire);
  for (;;) {
    if (number >= end || number >= m_qwPosted.load(std::memory_order_acquire)) return false;
    if (m_qwClaimed.compare_exchange_weak(number, number + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      break;
  }
  const _JOB& job = m_Jobs[number % kMaxPending];
  if (!WriteTrailerTag(key, job.datagram, job.length, job.port))
    m_bFailed.store(true, std::memory_order_relaxed);
  m_Sealed[number % kMaxPending].store(number + 1, std::memory_order_release);
  return true;
}

bool CTrailerSealer::Complete(uint64_t end) {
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

bool CTrailerSealer::WorkLeft() const {
  return m_qwClaimed.load(std::memory_order_seq_cst) < m_qwPosted.load(std::memory_order_seq_cst);
}

bool CTrailerSealer::SpinForWork() const {
  // Where no processor is to spare the spin would take the send thread's.
  if (!SpinningPays()) return false;
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (WorkLeft()) return true;
      CpuRelax();
    }
    QueryPerformanceCounter(&now);
    if ((now.QuadPart - start.QuadPart) * 1000000000 >= kIdleSpinNanoseconds * m_llFrequency)
      return false;
  }
}

DWORD WINAPI CTrailerSealer::ThreadEntry(LPVOID self) {
  static_cast<CTrailerSealer*>(self)->Run();
  return 0;
}

void CTrailerSealer::Run() {
  while (!m_bStop.load(std::memory_order_relaxed)) {
    if (SealNext(m_pHelperKey, UINT64_MAX) || SpinForWork()) continue;
    m_bSleeping.store(true, std::memory_order_seq_cst);
    // A datagram posted before the flag was seen would otherwise wait for the next wake-up.
    if (WorkLeft()) {
      m_bSleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    WaitForSingleObject(m_hWake, INFINITE);
    m_bSleeping.store(false, std::memory_order_relaxed);
  }
}

}  // namespace kestrum
