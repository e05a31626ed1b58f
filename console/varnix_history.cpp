#include "console/varnix_history.h"

#include <limits>

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

double Mbps(double bytes, double seconds) {
  return seconds > 0 ? bytes * 8 / seconds / (1024.0 * 1024.0) : 0.0;
}

}  // namespace

double VarnixSampleValue(const VarnixSample& sample, int series) {
  switch (series) {
    case kVarnixSeriesSendMbps: return sample.sendMbps;
    case kVarnixSeriesSendPayloadMbps: return sample.sendPayloadMbps;
    case kVarnixSeriesReceivePayloadMbps: return sample.receivePayloadMbps;
    case kVarnixSeriesLostPerSecond: return sample.lostPerSecond;
    case kVarnixSeriesPendingGroups: return sample.pendingGroups;
    default: return kNone;
  }
}

CVarnixHistory::CVarnixHistory(std::size_t capacity) : m_capacity(capacity != 0 ? capacity : 1) {}

void CVarnixHistory::Add(const VarnixFigures& now) {
  const VarnixFigures& before = m_previous;
  VarnixSample sample{kNone, kNone, kNone, kNone, kNone};
  if (now.sending) {
    // Totals only grow within one Send; a smaller one means a new one began.
    const bool sameRun = m_bHavePrevious && before.sending && now.sendSeconds >= before.sendSeconds &&
                         now.sentBytes >= before.sentBytes && now.payloadBytes >= before.payloadBytes;
    const double seconds = sameRun ? now.sendSeconds - before.sendSeconds : now.sendSeconds;
    sample.sendMbps = Mbps(now.sentBytes - (sameRun ? before.sentBytes : 0), seconds);
    sample.sendPayloadMbps = Mbps(now.payloadBytes - (sameRun ? before.payloadBytes : 0), seconds);
  }
  if (now.receiving) {
    // A new stream restarts the receive time and the byte sum (OnStreamStart); a restarted
    // numbering restarts the lost count.
    const bool sameRun = m_bHavePrevious && before.receiving &&
                         now.receiveSeconds >= before.receiveSeconds &&
                         now.receivedBytes >= before.receivedBytes;
    const double seconds = sameRun ? now.receiveSeconds - before.receiveSeconds : now.receiveSeconds;
    sample.receivePayloadMbps = Mbps(now.receivedBytes - (sameRun ? before.receivedBytes : 0), seconds);
    const bool sameCount = m_bHavePrevious && before.receiving && now.lostCount >= before.lostCount;
    const double interval = sameCount ? static_cast<DWORD>(now.tick - before.tick) / 1000.0
                                      : now.receiveSeconds;
    const double lost = static_cast<double>(now.lostCount - (sameCount ? before.lostCount : 0));
    sample.lostPerSecond = interval > 0 ? lost / interval : 0.0;
    sample.pendingGroups = now.pendingGroups;
  }
  m_previous = now;
  m_bHavePrevious = true;
  m_samples.push_back(sample);
  while (m_samples.size() > m_capacity) m_samples.pop_front();
}
