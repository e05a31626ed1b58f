// The parts of the sender's repair rounds that need no socket: round records and round-trip
// averages, the ordered repair maps and the arithmetic that scales counts by the redundancy.
#pragma once

#include <stdint.h>

namespace kestrum {

// Remembers the round-trip samples of the most recent repair rounds. Not locked itself: the
// sender calls it from its send and request threads with its repair lock held.
class CRepairRoundManager {
 public:
  CRepairRoundManager() = default;
  virtual ~CRepairRoundManager();

  // capacity zeroed round records; 0 if they cannot be allocated.
  int Create(int capacity);
  // Starts the next round (ids wrap) with an empty record; returns its id.
  uint16_t NewRound();
  // Adds a sample to `round` if it is among the remembered rounds; 0 when ignored.
  int AddSample(uint16_t round, uint32_t rtt);
  // Records the send time of the current round's status packet.
  void StampRound(uint32_t sendTime);
  // Whether `round` is among the remembered rounds and its status packet carried `sendTime`.
  bool IsStamped(uint16_t round, uint32_t sendTime) const;
  // Average round trip in ms over the remembered rounds with samples (at least 10), the last
  // one computed when none has samples, 0xFFFFFFFF before any.
  uint32_t GetAverage();
  void Destroy();

  uint16_t GetRound() const { return m_wRound; }
  int GetCapacity() const { return m_nCapacity; }
  int GetValidCount() const { return m_nValid; }

  // Round length that follows from an average: twice the average, 2000 ms from 1000 ms on
  // (also while there is no average).
  static uint32_t RoundIntervalFor(uint32_t average);

 private:
  struct _ROUND_RECORD {
    uint32_t dwSum;    // round-trip times in ms
    uint32_t dwCount;  // samples
    uint32_t dwSendTime;  // tick count in the round's status packet
    uint32_t bStamped;    // whether dwSendTime was set
  };

  CRepairRoundManager(const CRepairRoundManager&) = delete;
  CRepairRoundManager& operator=(const CRepairRoundManager&) = delete;

  _ROUND_RECORD* m_pRecords = nullptr;
  int m_nCapacity = 0;
  int m_nValid = 0;
  uint16_t m_wRound = 0;
  uint32_t m_dwAverage = 0xFFFFFFFFu;
};

// An ordered map from group id to an 8-bit packet count with room for every 16-bit id, so that
// merging requests and taking repairs never allocate. Iterates in ascending numeric order (0
// before 65535, whatever the wrap). Not locked itself: its owner's lock guards it.
class CRepairMap {
 public:
  CRepairMap() = default;
  ~CRepairMap();

  // Allocates the storage (about 72 KiB); false if that fails.
  bool Create();
  void Destroy();

  bool Empty() const { return m_nSize == 0; }
  int Size() const { return m_nSize; }
  bool Find(uint16_t id, uint8_t& count) const;
  void Set(uint16_t id, uint8_t count);
  // Removes every entry; costs the number of occupied 64-id blocks, not the id range.
  void Clear();
  // Exchanges the contents (and storage) of two maps.
  void Swap(CRepairMap& other);

  // Calls f(id, count) for each entry in ascending id order; stops early when f returns false.
  template <typename F>
  void ForEach(F f) const {
    for (int s = 0; s < kSummaryWords; ++s) {
      uint64_t summary = m_pSummary ? m_pSummary[s] : 0;
      while (summary != 0) {
        const int w = s * 64 + __builtin_ctzll(summary);
        summary &= summary - 1;
        uint64_t bits = m_pPresent[w];
        while (bits != 0) {
          const uint16_t id = static_cast<uint16_t>(w * 64 + __builtin_ctzll(bits));
          bits &= bits - 1;
          if (!f(id, m_pCounts[id])) return;
        }
      }
    }
  }

 private:
  static constexpr int kIds = 65536;
  static constexpr int kPresentWords = kIds / 64;
  static constexpr int kSummaryWords = kPresentWords / 64;

  CRepairMap(const CRepairMap&) = delete;
  CRepairMap& operator=(const CRepairMap&) = delete;

  uint8_t* m_pCounts = nullptr;     // kIds counts, valid where present
  uint64_t* m_pPresent = nullptr;   // one bit per id
  uint64_t* m_pSummary = nullptr;   // one bit per non-zero word of m_pPresent
  int m_nSize = 0;
};

// The sources (address and port) that a round's requests came from, so that each counts once
// per round: a fixed table, emptied in constant time. Beyond its capacity a source is let
// through uncounted rather than shut out. Not locked itself: its owner's lock guards it.
class CRequestSourceSet {
 public:
  CRequestSourceSet() = default;
  ~CRequestSourceSet();

  static constexpr int kCapacity = 4096;

  bool Create();
  void Destroy();
  // Forgets every source.
  void Clear();
  // True the first time a source is seen since the last Clear, false for a repeat.
  bool Insert(uint32_t address, uint16_t port);

 private:
  CRequestSourceSet(const CRequestSourceSet&) = delete;
  CRequestSourceSet& operator=(const CRequestSourceSet&) = delete;

  struct _SOURCE {
    uint64_t qwKey;       // address << 16 | port
    uint32_t dwEpoch;     // valid when equal to m_dwEpoch
  };
  _SOURCE* m_pSlots = nullptr;
  uint32_t m_dwEpoch = 1;
};

// Parity packets that follow each full group of k: trunc((redundancy - 1) x k + 0.9), kept
// within the 128 parity numbers a group has.
int ParityBurstCount(int k, float redundancy);
// Repair packets granted for `needed` missing ones: trunc(needed x redundancy + 0.9), held at
// 255 where it would overflow the 8-bit count.
uint8_t RepairPacketCount(unsigned needed, float redundancy);
// Merges one request entry into the round's grants: the group gets over the round as many
// packets as the neediest request asked for; what is new goes to `pending`.
void MergeRepairEntry(CRepairMap& granted, CRepairMap& pending, uint16_t groupId, uint8_t needed,
                      float redundancy);

}  // namespace kestrum
