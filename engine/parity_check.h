// A receiver's check of parity packets against the data packets of their group, for the one
// sign of a sender with a larger group size that no single packet shows: that sender's data
// packets beyond the receiver's k arrive as parity. What the sender computes is known in part:
// every parity packet of a group is as long as the group's longest block, and its first two
// bytes are the parity of the data blocks' first fragment headers.
#pragma once

#include <stdint.h>

#include "fec/packet_header.h"

namespace kestrum {

// Receive thread only; no lock. Holds the headers of the latest groups' data packets in fixed
// storage (no allocation).
class CParityCheck {
 public:
  void SetGroupSize(int k) { m_nK = k; Forget(); }
  // A new stream: nothing is known.
  void Forget();
  // Notes a received data packet's block; false when it is longer than a parity packet of its
  // group already seen.
  bool NoteData(uint16_t groupId, int index, const uint8_t* block, int length);
  // Whether a parity packet agrees with what is known of its group.
  bool AgreesWithParity(uint16_t groupId, int parityNumber, const uint8_t* payload, int length);

 private:
  static constexpr int kGroups = 8;  // the latest groups, by group id modulo kGroups
  struct _GROUP {
    bool used = false;
    uint16_t groupId = 0;
    int dataCount = 0;
    int maxDataLength = 0;
    int parityLength = 0;  // 0 before the first parity packet
    bool has[kMaxGroupDataPackets] = {};
    uint8_t headers[kMaxGroupDataPackets][2] = {};
  };
  _GROUP& Slot(uint16_t groupId) { return m_Groups[groupId % kGroups]; }

  int m_nK = 0;
  _GROUP m_Groups[kGroups];
};

}  // namespace kestrum
