// The 11-byte header in front of every data and parity packet on the data port.
// Header-only and dependency-free: the engine's wire code and the FEC encoder/decoder share it.
// All multi-byte fields are little-endian on the wire, whatever the host's byte order.
#ifndef KESTRUM_FEC_PACKET_HEADER_H
#define KESTRUM_FEC_PACKET_HEADER_H

#include <stddef.h>
#include <stdint.h>

namespace kestrum {

// Layout: stream id | sequence number | group id | sync group id | index | block...
constexpr size_t kPacketStreamIdOffset = 0;   // uint32, drawn by the sender at Open
constexpr size_t kPacketStreamIdSize = 4;
constexpr size_t kPacketSequenceOffset = 4;   // uint16, stamped by the sender just before sending
constexpr size_t kPacketSequenceSize = 2;
constexpr size_t kPacketGroupIdOffset = 6;    // uint16, wraps from 65535 to 0
constexpr size_t kPacketGroupIdSize = 2;
constexpr size_t kPacketSyncGroupOffset = 8;  // uint16, where a newly joining receiver starts
constexpr size_t kPacketSyncGroupSize = 2;
constexpr size_t kPacketIndexOffset = 10;     // uint8: 0..k-1 data, k..k+127 parity
constexpr size_t kPacketIndexSize = 1;
constexpr size_t kPacketHeaderSize = 11;      // payload (block or parity symbols) starts here

// Parity numbers run 0..127; a parity packet's index byte is k + parity number.
constexpr int kMaxParityNumbers = 128;
// Largest number of data packets in a group.
constexpr int kMaxGroupDataPackets = 128;

// Group ids, round ids and sequence numbers wrap from 65535 to 0 and are compared in 16-bit
// serial order. SerialDistance is how far `to` lies after `from`: -32768..32767, negative when
// `to` comes before `from`. a comes before b when (a - b) mod 2^16 has bit 15 set.
inline int SerialDistance(uint16_t from, uint16_t to) {
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}
inline bool SerialBefore(uint16_t a, uint16_t b) { return SerialDistance(b, a) < 0; }

// Little-endian loads and stores, byte by byte so alignment and host order do not matter.
inline uint16_t ReadLE16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t ReadLE32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void WriteLE16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline void WriteLE32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}

// Field accessors on a packet buffer of at least kPacketHeaderSize bytes.
inline uint32_t PacketStreamId(const void* pkt) {
  return ReadLE32(static_cast<const uint8_t*>(pkt) + kPacketStreamIdOffset);
}
inline uint16_t PacketSequence(const void* pkt) {
  return ReadLE16(static_cast<const uint8_t*>(pkt) + kPacketSequenceOffset);
}
inline uint16_t PacketGroupId(const void* pkt) {
  return ReadLE16(static_cast<const uint8_t*>(pkt) + kPacketGroupIdOffset);
}
inline uint16_t PacketSyncGroupId(const void* pkt) {
  return ReadLE16(static_cast<const uint8_t*>(pkt) + kPacketSyncGroupOffset);
}
inline uint8_t PacketIndex(const void* pkt) {
  return static_cast<const uint8_t*>(pkt)[kPacketIndexOffset];
}

inline void SetPacketStreamId(void* pkt, uint32_t v) {
  WriteLE32(static_cast<uint8_t*>(pkt) + kPacketStreamIdOffset, v);
}
inline void SetPacketSequence(void* pkt, uint16_t v) {
  WriteLE16(static_cast<uint8_t*>(pkt) + kPacketSequenceOffset, v);
}
inline void SetPacketGroupId(void* pkt, uint16_t v) {
  WriteLE16(static_cast<uint8_t*>(pkt) + kPacketGroupIdOffset, v);
}
inline void SetPacketSyncGroupId(void* pkt, uint16_t v) {
  WriteLE16(static_cast<uint8_t*>(pkt) + kPacketSyncGroupOffset, v);
}
inline void SetPacketIndex(void* pkt, uint8_t v) {
  static_cast<uint8_t*>(pkt)[kPacketIndexOffset] = v;
}

}  // namespace kestrum

#endif  // KESTRUM_FEC_PACKET_HEADER_H
