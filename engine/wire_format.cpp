#include "engine/wire_format.h"

#include <string.h>

namespace kestrum {

const uint8_t kFlushBlock[kFlushBlockSize] = {0x00, 0x80};

void WriteDataHeader(void* packet, uint32_t streamId, uint16_t sequence, uint16_t groupId,
                     uint16_t syncGroupId, uint8_t index) {
  SetPacketStreamId(packet, streamId);
  SetPacketSequence(packet, sequence);
  SetPacketGroupId(packet, groupId);
  SetPacketSyncGroupId(packet, syncGroupId);
  SetPacketIndex(packet, index);
}

uint8_t* CBlockWriter::Reserve(unsigned length, int first, int last) {
  if (length > static_cast<unsigned>(kMaxFragmentLength) || !Fits(length)) return nullptr;
  uint8_t* data = NextData();
  Commit(length, first, last);
  return data;
}

void CBlockWriter::Commit(unsigned length, int first, int last) {
  uint8_t* header = m_pBlock + m_nUsed;
  WriteLE16(header, MakeFragmentHeader(length, first, last));
  m_pLastHeader = header;
  m_nUsed += kFragmentHeaderSize + (length & kFragmentLengthMask);
}

bool CBlockWriter::Append(const void* data, unsigned length, int first, int last) {
  uint8_t* dest = Reserve(length, first, last);
  if (dest == nullptr) return false;
  if (length != 0) memcpy(dest, data, length);
  return true;
}

size_t CBlockWriter::Finish() {
  if (m_pLastHeader == nullptr) return 0;
  WriteLE16(m_pLastHeader, static_cast<uint16_t>(ReadLE16(m_pLastHeader) | kFragmentFinal));
  return m_nUsed;
}

bool CFragmentReader::Next(_FRAGMENT& out) {
  if (m_bDone || m_nSize - m_nOffset < kFragmentHeaderSize) {
    m_bDone = true;
    return false;
  }
  const uint16_t header = ReadLE16(m_pBlock + m_nOffset);
  const size_t length = header & kFragmentLengthMask;
  if (m_nOffset + kFragmentHeaderSize + length > m_nSize) {
    m_bDone = true;
    return false;
  }
  out.data = m_pBlock + m_nOffset + kFragmentHeaderSize;
  out.length = static_cast<uint16_t>(length);
  out.first = (header & kFragmentFirst) ? 1 : 0;
  out.last = (header & kFragmentLast) ? 1 : 0;
  out.final = (header & kFragmentFinal) ? 1 : 0;
  m_nOffset += kFragmentHeaderSize + length;
  if (out.final) m_bDone = true;
  return true;
}

namespace {
// Where the chain of a block area ends (just past its final fragment), or 0 when no final
// fragment comes before the area ends.
size_t ChainEnd(const uint8_t* block, size_t size) {
  size_t offset = 0;
  while (size - offset >= kFragmentHeaderSize) {
    const uint16_t header = ReadLE16(block + offset);
    offset += kFragmentHeaderSize + (header & kFragmentLengthMask);
    if (offset > size) return 0;
    if (header & kFragmentFinal) return offset;
  }
  return 0;
}
}  // namespace

bool IsExactBlock(const void* block, size_t length) {
  return length != 0 && ChainEnd(static_cast<const uint8_t*>(block), length) == length;
}

bool IsPaddedBlock(const void* block, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  const size_t end = ChainEnd(bytes, size);
  if (end == 0) return false;
  for (size_t i = end; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

size_t WriteStatusPacket(void* buffer, const _STATUS_PACKET& status) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  WriteLE32(p + 0, status.streamId);
  WriteLE32(p + 4, status.sendTime);
  WriteLE16(p + 8, status.roundId);
  WriteLE16(p + 10, status.nextGroupId);
  return kStatusPacketSize;
}

bool ReadStatusPacket(const void* buffer, size_t length, _STATUS_PACKET& out) {
  if (length < kStatusPacketSize) return false;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  out.streamId = ReadLE32(p + 0);
  out.sendTime = ReadLE32(p + 4);
  out.roundId = ReadLE16(p + 8);
  out.nextGroupId = ReadLE16(p + 10);
  return true;
}

CRepairRequestWriter::CRepairRequestWriter(void* buffer, uint32_t streamId, uint32_t sendTime,
                                           uint16_t roundId)
    : m_pBuffer(static_cast<uint8_t*>(buffer)) {
  WriteLE32(m_pBuffer + 0, streamId);
  WriteLE32(m_pBuffer + 4, sendTime);
  WriteLE16(m_pBuffer + 8, roundId);
  WriteLE16(m_pBuffer + 10, 0);
}

bool CRepairRequestWriter::AddEntry(uint16_t groupId, uint8_t needed) {
  if (m_nEntries >= kMaxRequestEntries) return false;
  uint8_t* entry = m_pBuffer + RepairRequestSize(m_nEntries);
  WriteLE16(entry, groupId);
  entry[2] = needed;
  ++m_nEntries;
  return true;
}

size_t CRepairRequestWriter::Finish() {
  WriteLE16(m_pBuffer + 10, static_cast<uint16_t>(m_nEntries));
  return RepairRequestSize(m_nEntries);
}

bool ReadRepairRequest(const void* buffer, size_t length, _REQUEST_HEADER& out) {
  if (length < kRequestHeaderSize) return false;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  const uint16_t count = ReadLE16(p + 10);
  if (count > kMaxRequestEntries || length != RepairRequestSize(count)) return false;
  out.streamId = ReadLE32(p + 0);
  out.sendTime = ReadLE32(p + 4);
  out.roundId = ReadLE16(p + 8);
  out.entryCount = count;
  return true;
}

_REQUEST_ENTRY ReadRequestEntry(const void* buffer, int index) {
  const uint8_t* entry = static_cast<const uint8_t*>(buffer) + RepairRequestSize(index);
  return _REQUEST_ENTRY{ReadLE16(entry), entry[2]};
}

}  // namespace kestrum
