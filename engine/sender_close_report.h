// The sender's close report: its four texts through DebugTrace. The totals are counted and
// printed in 64 bits, so that a long or fast stream's report does not wrap at 4 GiB.
#pragma once

#include <stdint.h>

namespace kestrum {

struct SenderTotals {
  uint64_t flushCount;
  uint64_t payloadCount;
  uint64_t sentPackets;  // not 0
  uint64_t payloadBytes;
  double sentBytes;      // not 0
};

// REQUIRES: sentPackets, payloadCount and sentBytes are not 0.
void WriteSenderCloseReport(const SenderTotals& totals);

}  // namespace kestrum
