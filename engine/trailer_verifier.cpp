#include "engine/trailer_verifier.h"

#include "engine/spin_wait.h"
#include "platform/cpu_relax.h"

namespace kestrum {

namespace {

// How long a helper that ran out of work looks for more before it sleeps: the time the receive
// thread takes to handle a dozen datagrams, so that a busy stream's next batch mostly finds it
// awake, while a helper never holds a processor long that the sender's threads on a shared host
// could use.
constexpr LONGLONG kIdleSpinNanoseconds = 20000;
// A batch this small is done before a sleeping helper would be running: waking it would only
// cost the receive thread the call.
constexpr int kBatchWorthAWake = 4;
// A tag takes about a microsecond: the receive thread pauses this many times for one a helper
// holds before it offers its processor and watches the clock. After this long it finds the
// helper preempted (a processor is short), and checks this many batches alone (a second or so
// of a full stream) before it shares again.
constexpr int kPausesBeforeYield = 1000;
constexpr LONGLONG kPreemptedNanoseconds = 100000;
constexpr int kBatchesAloneAfterPreempted = 4096;

}  // namespace

bool CTrailerVerifier::Open(const CStreamKey& key, int helpers) {
  Close();
  if (!key.IsSet()) return false;
  m_pOwnKey = CreateMacKey(key.Data(), key.Length());
  if (m_pOwnKey == nullptr) return false;
  for (auto& done : m_Done) done.store(0);
  m_Work.Reset();
  m_qwBatchStart = 0;
  m_nBatchCount = 0;
  m_bAlone = false;
  m_nAloneBatches = 0;
  m_bStop.store(false);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  m_llFrequency = frequency.QuadPart;
  if (helpers > kMaxHelpers) helpers = kMaxHelpers;
  for (int i = 0; i < helpers; ++i) {
    _HELPER& h = m_Helpers[m_nHelpers];
    h.owner = this;
    h.key = CreateMacKey(key.Data(), key.Length());
    h.thread = nullptr;
    if (h.sleep.Open() && h.key != nullptr) h.thread = CreateThread(nullptr, 0, ThreadEntry, &h, 0, nullptr);
    if (h.thread == nullptr) {
      // The tags it would have checked stay with the threads that run.
      h.sleep.Close();
      DestroyMacKey(h.key);
      h.key = nullptr;
      break;
    }
    ++m_nHelpers;
  }
  return true;
}

void CTrailerVerifier::Close() {
  m_bStop.store(true);
  for (int i = 0; i < m_nHelpers; ++i) {
    _HELPER& h = m_Helpers[i];
    h.sleep.Wake();
    WaitForSingleObject(h.thread, INFINITE);
    CloseHandle(h.thread);
    h.sleep.Close();
    DestroyMacKey(h.key);
    h.thread = nullptr;
    h.key = nullptr;
  }
  m_nHelpers = 0;
  DestroyMacKey(m_pOwnKey);
  m_pOwnKey = nullptr;
}

int CTrailerVerifier::Post(const uint8_t* datagram, size_t length, uint16_t port) {
  const int index = m_nBatchCount++;
  _JOB& job = m_Jobs[(m_qwBatchStart + static_cast<uint64_t>(index)) % kMaxBatch];
  job.datagram = datagram;
  job.length = length;
  job.port = port;
  return index;
}

void CTrailerVerifier::Start() {
  const uint64_t end = m_qwBatchStart + static_cast<uint64_t>(m_nBatchCount);
  m_bAlone = m_nHelpers == 0 || m_nAloneBatches > 0;
  if (m_bAlone) {
    if (m_nAloneBatches > 0) --m_nAloneBatches;
    // Claimed whole before it is published: no helper takes any of it.
    m_Work.ClaimAll(end);
    m_Work.Publish(end);
    return;
  }
  m_Work.Publish(end);
  if (m_nBatchCount < kBatchWorthAWake) return;
  for (int i = 0; i < m_nHelpers; ++i) m_Helpers[i].sleep.WakeIfAsleep();
}

bool CTrailerVerifier::CheckNext(_MAC_KEY* key) {
  uint64_t number;
  if (!m_Work.Claim(UINT64_MAX, &number)) return false;
  Check(key, number);
  return true;
}

void CTrailerVerifier::Check(_MAC_KEY* key, uint64_t number) {
  _JOB& job = m_Jobs[number % kMaxBatch];
  job.verdict = CheckTrailerTag(key, job.datagram, job.length, job.port, &job.payloadLength);
  m_Done[number % kMaxBatch].store(number + 1, std::memory_order_release);
}

TrailerVerdict CTrailerVerifier::Await(int index, size_t* payloadLength) {
  const uint64_t number = m_qwBatchStart + static_cast<uint64_t>(index);
  std::atomic<uint64_t>& done = m_Done[number % kMaxBatch];
  if (m_bAlone && done.load(std::memory_order_relaxed) != number + 1) Check(m_pOwnKey, number);
  // While a helper checks this one, the receive thread checks a later one.
  LARGE_INTEGER since = {}, now;
  for (int pauses = 0; done.load(std::memory_order_acquire) != number + 1;) {
    if (CheckNext(m_pOwnKey)) continue;
    // Only a tag's time, unless the helper was preempted.
    if (++pauses < kPausesBeforeYield) {
      CpuRelax();
      continue;
    }
    QueryPerformanceCounter(&now);
    if (pauses == kPausesBeforeYield) {
      since = now;
    } else if ((now.QuadPart - since.QuadPart) * 1000000000 >= kPreemptedNanoseconds * m_llFrequency) {
      m_nAloneBatches = kBatchesAloneAfterPreempted;
    }
    Sleep(0);
  }
  const _JOB& job = m_Jobs[number % kMaxBatch];
  if (job.verdict == TrailerVerdict::kAccepted) *payloadLength = job.payloadLength;
  return job.verdict;
}

void CTrailerVerifier::Finish() {
  for (int i = 0; i < m_nBatchCount; ++i) {
    size_t ignored = 0;
    Await(i, &ignored);
  }
  m_qwBatchStart += static_cast<uint64_t>(m_nBatchCount);
  m_nBatchCount = 0;
}

bool CTrailerVerifier::SpinForWork() const {
  // Where no processor is to spare the spin would take the receive thread's.
  if (!SpinningPays()) return false;
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (m_Work.Left() || m_bStop.load(std::memory_order_relaxed)) return true;
      CpuRelax();
    }
    // The processor is offered to any other thread that is ready: a helper that spins must
    // never keep the receive thread, or the sender's threads on the same host, from running.
    SwitchToThread();
    QueryPerformanceCounter(&now);
    if ((now.QuadPart - start.QuadPart) * 1000000000 >= kIdleSpinNanoseconds * m_llFrequency)
      return false;
  }
}

DWORD WINAPI CTrailerVerifier::ThreadEntry(LPVOID helper) {
  _HELPER* h = static_cast<_HELPER*>(helper);
  h->owner->Run(*h);
  return 0;
}

void CTrailerVerifier::Run(_HELPER& helper) {
  // The receive thread waits for the tags a helper holds: a helper that ran below it, as a
  // normal thread beside the sender's raised ones, would hold up the stream whenever it lost
  // its processor in the middle of one.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  while (!m_bStop.load(std::memory_order_relaxed)) {
    if (CheckNext(helper.key) || SpinForWork()) continue;
    helper.sleep.Sleep([this] { return m_Work.Left() || m_bStop.load(std::memory_order_seq_cst); });
  }
}

}  // namespace kestrum
