#include "engine/stream_limits.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>

#include "net/debug_trace.h"

namespace kestrum {

int RequestedRingGroupCount(float rateKbps, float bufferSeconds, int maxPayload, int groupSize) {
  if (!(rateKbps > 0) || !(bufferSeconds > 0) || !isfinite(rateKbps) || !isfinite(bufferSeconds))
    return 0;
  if (maxPayload < kMinMaxPayload || maxPayload > kMaxMaxPayload) return 0;
  if (groupSize < kMinGroupSize || groupSize > kMaxGroupSize) return 0;
  const double bytes = trunc(static_cast<double>(rateKbps) * bufferSeconds * 128.0);
  // Far beyond any ring that could be allocated; also keeps the conversion below defined.
  if (bytes >= 9007199254740992.0) return 0;  // 2^53
  const uint64_t byteCount = static_cast<uint64_t>(bytes);
  const uint64_t packets = (byteCount + maxPayload - 1) / maxPayload;
  const uint64_t groups = (packets + groupSize - 1) / groupSize;
  // Not reduced modulo 65536: a larger ring asked for must never give a smaller one.
  return groups > INT_MAX ? INT_MAX : static_cast<int>(groups);
}

int RingGroupCount(float rateKbps, float bufferSeconds, int maxPayload, int groupSize) {
  const int groups = RequestedRingGroupCount(rateKbps, bufferSeconds, maxPayload, groupSize);
  return groups > kMaxRingGroups ? kMaxRingGroups : groups;
}

int RingGroupCountWithTrace(float rateKbps, float bufferSeconds, int maxPayload, int groupSize) {
  const int requested = RequestedRingGroupCount(rateKbps, bufferSeconds, maxPayload, groupSize);
  if (requested > kMaxRingGroups)
    DebugTrace("Ring of %d groups held at %d groups\n", requested, kMaxRingGroups);
  const int groups = requested > kMaxRingGroups ? kMaxRingGroups : requested;
  if (groups > 0) {
    const double seconds = static_cast<double>(groups) * groupSize * maxPayload /
                           (static_cast<double>(rateKbps) * 128.0);
    DebugTrace("Ring: %d groups of %d packets of %d bytes, %.2f s of the stream\n", groups,
               groupSize, maxPayload, seconds);
  }
  return groups;
}

int DataReceiveBufferBytes(float rateKbps) {
  constexpr int kFloor = 655360, kCeiling = 16 << 20;
  // rateKbps x 1024 / 8 bytes a second, for 0.02 s.
  const double bytes = static_cast<double>(rateKbps) * 128.0 * 0.02;
  if (!(bytes > kFloor)) return kFloor;
  return bytes < kCeiling ? static_cast<int>(bytes) : kCeiling;
}

bool SenderArgumentsValid(float rateKbps, float bufferSeconds, float redundancy, int maxPayload,
                          int groupSize) {
  return RingGroupCount(rateKbps, bufferSeconds, maxPayload, groupSize) > 0 &&
         redundancy >= 1.0f;
}

}  // namespace kestrum
