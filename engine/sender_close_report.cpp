#include "engine/sender_close_report.h"

#include "net/debug_trace.h"

namespace kestrum {

void WriteSenderCloseReport(const SenderTotals& totals) {
  using Count = long long;
  DebugTrace("*** Flush Count: %lld, Payload Count: %lld, Total Count: %lld ***",
             static_cast<Count>(totals.flushCount), static_cast<Count>(totals.payloadCount),
             static_cast<Count>(totals.sentPackets));
  DebugTrace("*** Flush Ratio: %lld%%, Payload Ratio: %lld%% ***\n",
             static_cast<Count>(totals.flushCount * 100 / totals.sentPackets),
             static_cast<Count>(totals.payloadCount * 100 / totals.sentPackets));
  DebugTrace("*** Payload Bytes: %lld, Total Sent Bytes: %lld, Ratio: %lld%% ***\n",
             static_cast<Count>(totals.payloadBytes), static_cast<Count>(totals.sentBytes),
             static_cast<Count>(static_cast<double>(totals.payloadBytes) * 100 / totals.sentBytes));
  DebugTrace("*** Average Payload Size: %lld ***\n",
             static_cast<Count>(totals.payloadBytes / totals.payloadCount));
}

}  // namespace kestrum
