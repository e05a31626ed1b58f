// Limits and sizes that both ends of a stream derive from the same Open arguments.
#pragma once

namespace kestrum {

constexpr int kMinMaxPayload = 1;
constexpr int kMaxMaxPayload = 8191;  // the fragment length field has 13 bits
constexpr int kMinGroupSize = 1;
constexpr int kMaxGroupSize = 128;

// A window of a ring plus a jump of a ring must stay within the 32768 ids that 16-bit serial
// order compares: a larger ring cannot tell a jump ahead from an old group.
constexpr int kMaxRingGroups = 16384;

// Groups in the ring as the arguments ask for them: trunc(rateKbps x bufferSeconds x 128) bytes,
// ceiling-divided by maxPayload, then by groupSize (INT_MAX for more). Returns 0 when the
// arguments give no ring: a rate or time that is not a positive finite number, a payload or
// group size out of range, or a byte count beyond any memory.
int RequestedRingGroupCount(float rateKbps, float bufferSeconds, int maxPayload, int groupSize);
// The ring both ends use: the requested one, held at kMaxRingGroups.
int RingGroupCount(float rateKbps, float bufferSeconds, int maxPayload, int groupSize);
// RingGroupCount, with a trace of the ring chosen, and one naming the cut when the requested
// ring is larger.
int RingGroupCountWithTrace(float rateKbps, float bufferSeconds, int maxPayload, int groupSize);

// The receive buffer of a receiver's data socket: 640 KiB, or at faster rates what 20 ms of
// the stream fill (up to 16 MiB), so that a receive thread held up for a moment by a busy host
// loses nothing at any rate the ring is sized for.
int DataReceiveBufferBytes(float rateKbps);

// Whether a sender may open with these arguments: besides a ring of at least one group, a
// redundancy of at least 1.0 (NaN is refused).
bool SenderArgumentsValid(float rateKbps, float bufferSeconds, float redundancy, int maxPayload,
                          int groupSize);

}  // namespace kestrum
