#include "engine/parity_check.h"

#include "fec/fec_codec.h"

namespace kestrum {

void CParityCheck::Forget() {
  for (_GROUP& g : m_Groups) g.used = false;
}

bool CParityCheck::NoteData(uint16_t groupId, int index, const uint8_t* block, int length) {
  if (index < 0 || index >= m_nK || length < 2) return true;
  _GROUP& g = Slot(groupId);
  if (!g.used || g.groupId != groupId) {
    g = _GROUP();
    g.used = true;
    g.groupId = groupId;
  }
  if (g.parityLength != 0 && length > g.parityLength) return false;
  if (!g.has[index]) {
    g.has[index] = true;
    ++g.dataCount;
  }
  g.headers[index][0] = block[0];
  g.headers[index][1] = block[1];
  if (length > g.maxDataLength) g.maxDataLength = length;
  return true;
}

bool CParityCheck::AgreesWithParity(uint16_t groupId, int parityNumber, const uint8_t* payload,
                                    int length) {
  _GROUP& g = Slot(groupId);
  if (!g.used || g.groupId != groupId) return true;
  if (g.parityLength != 0 && length != g.parityLength) return false;
  if (length < g.maxDataLength) return false;
  if (g.parityLength == 0) g.parityLength = length;
  if (g.dataCount < m_nK || parityNumber < 0 || parityNumber >= kMaxParityNumbers) return true;
  // With every data block known, the parity is as long as the longest, and its first two bytes
  // follow from theirs.
  if (length != g.maxDataLength) return false;
  const unsigned char* data[kMaxGroupDataPackets];
  for (int i = 0; i < m_nK; ++i) data[i] = g.headers[i];
  unsigned char expected[2];
  unsigned char* out[1] = {expected};
  FECEncode(2, data, m_nK, out, 1, parityNumber);
  return expected[0] == payload[0] && expected[1] == payload[1];
}

}  // namespace kestrum
