#include "engine/repair_rounds.h"

#include <math.h>
#include <string.h>

#include <new>
#include <utility>

namespace kestrum {

namespace {

// The factor's rounding term is the single-precision 0.9, applied in double precision.
const double kRoundUp = static_cast<double>(0.9f);

}  // namespace

// ---- CRepairRoundManager -----------------------------------------------------------------------------

CRepairRoundManager::~CRepairRoundManager() { Destroy(); }

int CRepairRoundManager::Create(int capacity) {
  Destroy();
  if (capacity <= 0) return 0;
  m_pRecords = new (std::nothrow) _ROUND_RECORD[capacity]();
  if (m_pRecords == nullptr) return 0;
  m_dwAverage = 0xFFFFFFFFu;
  m_nCapacity = capacity;
  m_nValid = 0;
  m_wRound = 0;
  return 1;
}

uint16_t CRepairRoundManager::NewRound() {
  m_wRound = static_cast<uint16_t>(m_wRound + 1);
  if (m_nValid < m_nCapacity) ++m_nValid;
  if (m_nCapacity > 0) m_pRecords[m_wRound % m_nCapacity] = _ROUND_RECORD{0, 0, 0, 0};
  return m_wRound;
}

int CRepairRoundManager::AddSample(uint16_t round, uint32_t rtt) {
  const uint16_t age = static_cast<uint16_t>(m_wRound - round);
  if (age >= m_nValid) return 0;
  _ROUND_RECORD& record = m_pRecords[round % m_nCapacity];
  record.dwSum += rtt;
  record.dwCount += 1;
  return 1;
}

void CRepairRoundManager::StampRound(uint32_t sendTime) {
  if (m_nValid == 0) return;
  _ROUND_RECORD& record = m_pRecords[m_wRound % m_nCapacity];
  record.dwSendTime = sendTime;
  record.bStamped = 1;
}

bool CRepairRoundManager::IsStamped(uint16_t round, uint32_t sendTime) const {
  const uint16_t age = static_cast<uint16_t>(m_wRound - round);
  if (age >= m_nValid) return false;
  const _ROUND_RECORD& record = m_pRecords[round % m_nCapacity];
  return record.bStamped != 0 && record.dwSendTime == sendTime;
}

uint32_t CRepairRoundManager::GetAverage() {
  if (m_nValid == 0) return 0xFFFFFFFFu;
  uint32_t total = 0;
  uint32_t rounds = 0;
  for (int i = 0; i < m_nValid; ++i) {
    const uint16_t round = static_cast<uint16_t>(m_wRound - i);
    const _ROUND_RECORD& record = m_pRecords[round % m_nCapacity];
    if (record.dwCount == 0) continue;
    total += record.dwSum / record.dwCount;
    ++rounds;
  }
  if (rounds != 0) {
    m_dwAverage = total / rounds;
    if (m_dwAverage < 10) m_dwAverage = 10;
  }
  return m_dwAverage;
}

void CRepairRoundManager::Destroy() {
  delete[] m_pRecords;
  m_pRecords = nullptr;
  m_nCapacity = 0;
  m_nValid = 0;
  m_wRound = 0;
}

uint32_t CRepairRoundManager::RoundIntervalFor(uint32_t average) {
  return average >= 1000 ? 2000 : 2 * average;
}

// ---- CRepairMap --------------------------------------------------------------------------------------

CRepairMap::~CRepairMap() { Destroy(); }

bool CRepairMap::Create() {
  Destroy();
  m_pCounts = new (std::nothrow) uint8_t[kIds];
  m_pPresent = new (std::nothrow) uint64_t[kPresentWords]();
  m_pSummary = new (std::nothrow) uint64_t[kSummaryWords]();
  if (m_pCounts == nullptr || m_pPresent == nullptr || m_pSummary == nullptr) {
    Destroy();
    return false;
  }
  return true;
}

void CRepairMap::Destroy() {
  delete[] m_pCounts;
  delete[] m_pPresent;
  delete[] m_pSummary;
  m_pCounts = nullptr;
  m_pPresent = nullptr;
  m_pSummary = nullptr;
  m_nSize = 0;
}

bool CRepairMap::Find(uint16_t id, uint8_t& count) const {
  if (m_pPresent == nullptr || !(m_pPresent[id >> 6] & (uint64_t{1} << (id & 63)))) return false;
  count = m_pCounts[id];
  return true;
}

void CRepairMap::Set(uint16_t id, uint8_t count) {
  if (m_pCounts == nullptr) return;
  uint64_t& word = m_pPresent[id >> 6];
  const uint64_t bit = uint64_t{1} << (id & 63);
  if (!(word & bit)) {
    word |= bit;
    m_pSummary[id >> 12] |= uint64_t{1} << ((id >> 6) & 63);
    ++m_nSize;
  }
  m_pCounts[id] = count;
}

void CRepairMap::Clear() {
  if (m_pSummary == nullptr || m_nSize == 0) return;
  for (int s = 0; s < kSummaryWords; ++s) {
    uint64_t summary = m_pSummary[s];
    while (summary != 0) {
      m_pPresent[s * 64 + __builtin_ctzll(summary)] = 0;
      summary &= summary - 1;
    }
    m_pSummary[s] = 0;
  }
  m_nSize = 0;
}

void CRepairMap::Swap(CRepairMap& other) {
  std::swap(m_pCounts, other.m_pCounts);
  std::swap(m_pPresent, other.m_pPresent);
  std::swap(m_pSummary, other.m_pSummary);
  std::swap(m_nSize, other.m_nSize);
}

// ---- CRequestSourceSet ---------------------------------------------------------------------------------

CRequestSourceSet::~CRequestSourceSet() { Destroy(); }

bool CRequestSourceSet::Create() {
  Destroy();
  m_pSlots = new (std::nothrow) _SOURCE[kCapacity]();
  m_dwEpoch = 1;
  return m_pSlots != nullptr;
}

void CRequestSourceSet::Destroy() {
  delete[] m_pSlots;
  m_pSlots = nullptr;
}

void CRequestSourceSet::Clear() {
  if (++m_dwEpoch == 0) {
    // Once in 2^32 rounds: old epochs could come round again.
    if (m_pSlots != nullptr) memset(m_pSlots, 0, sizeof(_SOURCE) * kCapacity);
    m_dwEpoch = 1;
  }
}

bool CRequestSourceSet::Insert(uint32_t address, uint16_t port) {
  if (m_pSlots == nullptr) return true;
  const uint64_t key = uint64_t{address} << 16 | port;
  // A few probes from a mixed hash; a full neighbourhood lets the source through.
  constexpr int kProbes = 16;
  uint32_t slot = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 52) % kCapacity;
  for (int i = 0; i < kProbes; ++i, slot = (slot + 1) % kCapacity) {
    _SOURCE& entry = m_pSlots[slot];
    if (entry.dwEpoch != m_dwEpoch) {
      entry.qwKey = key;
      entry.dwEpoch = m_dwEpoch;
      return true;
    }
    if (entry.qwKey == key) return false;
  }
  return true;
}

// ---- Counts ------------------------------------------------------------------------------------------

int ParityBurstCount(int k, float redundancy) {
  const double count = trunc((static_cast<double>(redundancy) - 1.0) * k + kRoundUp);
  if (!(count > 0)) return 0;  // also NaN
  return count >= 128 ? 128 : static_cast<int>(count);
}

uint8_t RepairPacketCount(unsigned needed, float redundancy) {
  const double count = trunc(static_cast<double>(needed) * static_cast<double>(redundancy) + kRoundUp);
  if (!(count > 0)) return 0;
  return count >= 255 ? 255 : static_cast<uint8_t>(count);
}

void MergeRepairEntry(CRepairMap& granted, CRepairMap& pending, uint16_t groupId, uint8_t needed,
                      float redundancy) {
  const uint8_t want = RepairPacketCount(needed, redundancy);
  uint8_t already = 0;
  if (!granted.Find(groupId, already)) {
    granted.Set(groupId, want);
    pending.Set(groupId, want);
    return;
  }
  if (want <= already) return;
  uint8_t waiting = 0;
  pending.Find(groupId, waiting);
  granted.Set(groupId, want);
  pending.Set(groupId, static_cast<uint8_t>(waiting + (want - already)));
}

}  // namespace kestrum
