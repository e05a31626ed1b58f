// The once-a-second figures of the last seconds as the chart draws them: per-second rates
// computed from the logic's running totals. Toolkit-free; one thread (the window thread, or the
// headless front end's) adds and reads.
#pragma once

#include <cstddef>
#include <deque>

#include "console/varnix_logic.h"

// One refresh. NaN where the side was not running.
struct VarnixSample {
  double sendMbps;            // datagrams sent over the last second, Mbps (bits/s over 2^20)
  double sendPayloadMbps;     // payloads handed to the sender over the last second
  double receivePayloadMbps;  // payloads received over the last second
  double lostPerSecond;       // payload numbers skipped over the last second, per second
  double pendingGroups;       // the receiver's window at the refresh
};

// The five series in drawing order, for the chart and its tests.
enum VarnixSeries : int {
  kVarnixSeriesSendMbps,
  kVarnixSeriesSendPayloadMbps,
  kVarnixSeriesReceivePayloadMbps,
  kVarnixSeriesLostPerSecond,
  kVarnixSeriesPendingGroups,
  kVarnixSeriesCount
};
double VarnixSampleValue(const VarnixSample& sample, int series);

class CVarnixHistory {
 public:
  // Keeps the last `capacity` samples (at least one).
  explicit CVarnixHistory(std::size_t capacity = 60);

  // The figures of a refresh; the rates are taken over the time since the previous one, or since
  // the activity started when it started since.
  void Add(const VarnixFigures& figures);
  const std::deque<VarnixSample>& Samples() const { return m_samples; }
  std::size_t Capacity() const { return m_capacity; }
  bool Empty() const { return m_samples.empty(); }
  const VarnixSample& Last() const { return m_samples.back(); }

 private:
  std::size_t m_capacity;
  std::deque<VarnixSample> m_samples;
  VarnixFigures m_previous;
  bool m_bHavePrevious = false;
};
