// Everything the engine puts on the wire, written and read in one place: the three ports of a
// stream, the fragment chain inside a data packet's block, the status packet and the repair
// request. The 11-byte data/parity packet header is fec/packet_header.h. Every multi-byte field
// is little-endian, whatever the host. The functions are stateless; the writers and the reader
// below are short-lived objects of one thread, over buffers their caller owns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fec/packet_header.h"

namespace kestrum {

// ---- Ports -----------------------------------------------------------------------------------------

// Data, parity and repair packets go to P; status packets to P + 1; requests come back to P + 2.
inline uint16_t DataPort(uint16_t basePort) { return basePort; }
inline uint16_t StatusPort(uint16_t basePort) { return static_cast<uint16_t>(basePort + 1); }
inline uint16_t RequestPort(uint16_t basePort) { return static_cast<uint16_t>(basePort + 2); }

// SerialBefore and SerialDistance, the 16-bit serial order of ids, are in fec/packet_header.h.

// ---- Data packet -----------------------------------------------------------------------------------

// Fills the 11-byte header of a data or parity packet (the encoder fills all but the sequence
// number in the sender; this is the whole layout in one call).
void WriteDataHeader(void* packet, uint32_t streamId, uint16_t sequence, uint16_t groupId,
                     uint16_t syncGroupId, uint8_t index);

// ---- Fragment chain --------------------------------------------------------------------------------

constexpr size_t kFragmentHeaderSize = 2;
constexpr uint16_t kFragmentLengthMask = 0x1FFF;  // lengths 0..8191
constexpr uint16_t kFragmentLast = 0x2000;        // the fragment ends a frame
constexpr uint16_t kFragmentFirst = 0x4000;       // the fragment starts a frame
constexpr uint16_t kFragmentFinal = 0x8000;       // the last fragment of its block
constexpr int kMaxFragmentLength = kFragmentLengthMask;

// A block that carries nothing: one empty final fragment, sent to fill an idle group.
constexpr size_t kFlushBlockSize = 2;
extern const uint8_t kFlushBlock[kFlushBlockSize];

// Only bit 0 of first and last counts.
inline uint16_t MakeFragmentHeader(unsigned length, int first, int last) {
  return static_cast<uint16_t>(((static_cast<unsigned>(first) & 1u) << 14) |
                               ((static_cast<unsigned>(last) & 1u) << 13) |
                               (length & kFragmentLengthMask));
}

// Builds a block in a caller's buffer of `room` bytes (maxPayload + 2), fragment by fragment.
// The caller either appends copies or reserves a fragment and fills its bytes itself.
class CBlockWriter {
 public:
  CBlockWriter(uint8_t* block, size_t room) : m_pBlock(block), m_nRoom(room) {}

  // Whether a fragment of `length` bytes still fits behind its header.
  bool Fits(size_t length) const { return kFragmentHeaderSize + length <= m_nRoom - m_nUsed; }
  // Writes the header of a fragment of `length` bytes and returns where its bytes go; null if
  // it does not fit.
  uint8_t* Reserve(unsigned length, int first, int last);
  // Reserve and copy.
  bool Append(const void* data, unsigned length, int first, int last);
  // Where the bytes of the next fragment go, for callers that fill them before they know its
  // flags; check Fits first, then Commit.
  uint8_t* NextData() const { return m_pBlock + m_nUsed + kFragmentHeaderSize; }
  // Writes the header of the fragment whose bytes are already at NextData().
  void Commit(unsigned length, int first, int last);
  // Marks the last fragment as final; returns the block length (0 if nothing was written).
  size_t Finish();

  size_t Used() const { return m_nUsed; }
  size_t Room() const { return m_nRoom - m_nUsed; }
  bool Empty() const { return m_pLastHeader == nullptr; }

 private:
  uint8_t* m_pBlock;
  size_t m_nRoom;
  size_t m_nUsed = 0;
  uint8_t* m_pLastHeader = nullptr;
};

// One fragment as read back from a block; data points into the block.
struct _FRAGMENT {
  const uint8_t* data;
  uint16_t length;
  int first;
  int last;
  int final;
};

// Walks the fragment chain over a block area of `size` bytes (bytes beyond the received ones are
// zero). Stops at a final fragment, when fewer than 2 bytes remain, or at a fragment that would
// run past the area; zero-length fragments are returned too (callers do not deliver them).
class CFragmentReader {
 public:
  CFragmentReader(const void* block, size_t size)
      : m_pBlock(static_cast<const uint8_t*>(block)), m_nSize(size) {}

  // Fills `out` with the next fragment; false when the chain has ended.
  bool Next(_FRAGMENT& out);

 private:
  const uint8_t* m_pBlock;
  size_t m_nSize;
  size_t m_nOffset = 0;
  bool m_bDone = false;
};

// What a sender writes, and so all a receiver may pass on: a chain whose fragments add up to
// exactly `length` bytes, with the final bit on the last one and on no other.
bool IsExactBlock(const void* block, size_t length);
// The same over a block area of `size` bytes whose length is not known (a rebuilt block): the
// chain ends in a final fragment, and every byte beyond it is zero (as the sender padded it).
bool IsPaddedBlock(const void* block, size_t size);

// ---- Status packet (to P + 1) ------------------------------------------------------------------------

constexpr size_t kStatusPacketSize = 12;

struct _STATUS_PACKET {
  uint32_t streamId;
  uint32_t sendTime;     // the sender's tick count when built
  uint16_t roundId;      // the repair round it opens
  uint16_t nextGroupId;  // lowest group not yet complete at the sender
};

// Writes the 12 bytes; returns kStatusPacketSize.
size_t WriteStatusPacket(void* buffer, const _STATUS_PACKET& status);
// False if fewer than 12 bytes were received.
bool ReadStatusPacket(const void* buffer, size_t length, _STATUS_PACKET& out);

// ---- Repair request (to P + 2) -----------------------------------------------------------------------

constexpr size_t kRequestHeaderSize = 12;
constexpr size_t kRequestEntrySize = 3;
constexpr int kMaxRequestEntries = 476;
constexpr size_t kMaxRequestSize = kRequestHeaderSize + kRequestEntrySize * kMaxRequestEntries;

inline size_t RepairRequestSize(int entryCount) {
  return kRequestHeaderSize + kRequestEntrySize * static_cast<size_t>(entryCount);
}

struct _REQUEST_HEADER {
  uint32_t streamId;  // the stream the receiver is locked onto
  uint32_t sendTime;  // echoed from the status packet
  uint16_t roundId;   // echoed from the status packet
  uint16_t entryCount;
};

struct _REQUEST_ENTRY {
  uint16_t groupId;
  uint8_t needed;  // packets (data or parity, any) the group still lacks
};

// Builds a request in a buffer of kMaxRequestSize bytes: the header first, then entries.
class CRepairRequestWriter {
 public:
  CRepairRequestWriter(void* buffer, uint32_t streamId, uint32_t sendTime, uint16_t roundId);
  // False once kMaxRequestEntries entries are held.
  bool AddEntry(uint16_t groupId, uint8_t needed);
  int EntryCount() const { return m_nEntries; }
  // Stores the entry count; returns the datagram length.
  size_t Finish();

 private:
  uint8_t* m_pBuffer;
  int m_nEntries = 0;
};

// Reads a request header; true only when the datagram is exactly 12 + 3n bytes long with n at
// most kMaxRequestEntries (anything else must be ignored whole).
bool ReadRepairRequest(const void* buffer, size_t length, _REQUEST_HEADER& out);
// Entry i of a request that ReadRepairRequest accepted.
_REQUEST_ENTRY ReadRequestEntry(const void* buffer, int index);

}  // namespace kestrum
