#include "fec/fec_group_encoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fec/fec_codec.h"
#include "fec/packet_header.h"
#include "platform/platform.h"

using namespace kestrum;

CFECGroupEncoder::CFECGroup::CFECGroup()
    : m_ppPackets(nullptr),
      m_pwPayloadLengths(nullptr),
      m_wNext(0),
      m_nSlotCount(0),
      m_wMaxLength(0),
      m_ppPayloads(nullptr),
      m_pbBuffer(nullptr) {}

CFECGroupEncoder::CFECGroup::~CFECGroup() { Destroy(); }

size_t CFECGroupEncoder::CFECGroup::StorageSize(int k, int blockSize) {
  const size_t slotSize = static_cast<size_t>(blockSize) + kPacketHeaderSize;
  const size_t arrays = (2 * sizeof(unsigned char*) + sizeof(uint16_t)) * static_cast<size_t>(k);
  return (arrays + 7) / 8 * 8 + (slotSize * k + 63) / 64 * 64;
}

void CFECGroupEncoder::CFECGroup::Attach(unsigned char* storage, uint32_t streamId, int k,
                                         int blockSize) {
  const size_t slotSize = static_cast<size_t>(blockSize) + kPacketHeaderSize;
  const size_t arrays = (2 * sizeof(unsigned char*) + sizeof(uint16_t)) * static_cast<size_t>(k);
  m_ppPackets = reinterpret_cast<unsigned char**>(storage);
  m_ppPayloads = m_ppPackets + k;
  m_pwPayloadLengths = reinterpret_cast<uint16_t*>(m_ppPayloads + k);
  m_pbBuffer = storage + (arrays + 7) / 8 * 8;
  m_nSlotCount = k;
  for (int i = 0; i < k; ++i) {
    m_ppPackets[i] = m_pbBuffer + slotSize * i;
    SetPacketStreamId(m_ppPackets[i], streamId);
    SetPacketIndex(m_ppPackets[i], static_cast<uint8_t>(i));
    m_ppPayloads[i] = m_ppPackets[i] + kPacketHeaderSize;
    m_pwPayloadLengths[i] = 0;
  }
  m_wNext = 0;
  m_wMaxLength = 0;
}

void CFECGroupEncoder::CFECGroup::Reset(uint16_t groupId) {
  m_wMaxLength = 0;
  m_wNext = 0;
  for (int i = 0; i < m_nSlotCount; ++i) {
    m_pwPayloadLengths[i] = 0;
    SetPacketGroupId(m_ppPackets[i], groupId);
  }
}

void CFECGroupEncoder::CFECGroup::Destroy() {
  m_pbBuffer = nullptr;
  m_ppPackets = nullptr;
  m_ppPayloads = nullptr;
  m_pwPayloadLengths = nullptr;
  m_nSlotCount = 0;
  m_wNext = 0;
  m_wMaxLength = 0;
}

CFECGroupEncoder::CFECGroupEncoder()
    : m_pGroups(nullptr),
      m_nGroupCount(0),
      m_nK(0),
      m_nBlockSize(0),
      m_wCurrentGroupId(0),
      m_nGroupsHeld(0),
      m_nCurrentIndex(0),
      m_dwStreamId(0),
      m_pbParityPacket(nullptr),
      m_bSyncMode(0),
      m_wSyncGroupId(0),
      m_pbRing(nullptr),
      m_nGroupStorage(0),
      m_nGroupsBuilt(0) {
  FECInitialize();
}

CFECGroupEncoder::~CFECGroupEncoder() { Destroy(); }

int CFECGroupEncoder::Create(uint32_t streamId, int groupCount, int k, int blockSize,
                             int syncMode) {
  Destroy();
  if (groupCount < 1 || groupCount > 65535 || k < 1 || k > kMaxGroupDataPackets ||
      blockSize < 0 || blockSize > 65535) {
    return 0;
  }
  m_dwStreamId = streamId;
  m_nGroupCount = groupCount;
  m_nK = k;
  m_nBlockSize = blockSize;
  m_bSyncMode = syncMode;
  m_wCurrentGroupId = 0;
  m_wSyncGroupId = 0;
  m_nGroupsHeld = 1;
  m_nCurrentIndex = 0;

  // Reserved, not touched: the stream lays out each group as it first reaches it.
  const size_t count = static_cast<size_t>(groupCount);
  m_nGroupStorage = CFECGroup::StorageSize(k, blockSize);
  if (m_nGroupStorage > SIZE_MAX / count) {
    Destroy();
    return 0;
  }
  m_pGroups = static_cast<CFECGroup*>(
      VirtualAlloc(nullptr, sizeof(CFECGroup) * count, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  m_pbRing = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, m_nGroupStorage * count, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  m_pbParityPacket = new (std::nothrow) unsigned char[blockSize + kPacketHeaderSize];
  if (!m_pGroups || !m_pbRing || !m_pbParityPacket) {
    Destroy();
    return 0;
  }
  memset(m_pbParityPacket, 0, blockSize + kPacketHeaderSize);
  SetPacketStreamId(m_pbParityPacket, streamId);
  BuildNextGroup();
  m_pGroups[0].Reset(0);
  return 1;
}

void CFECGroupEncoder::BuildNextGroup() {
  CFECGroup* group = new (&m_pGroups[m_nGroupsBuilt]) CFECGroup();
  group->Attach(m_pbRing + m_nGroupStorage * static_cast<size_t>(m_nGroupsBuilt), m_dwStreamId,
                m_nK, m_nBlockSize);
  ++m_nGroupsBuilt;
}

void CFECGroupEncoder::Destroy() {
  for (int i = 0; i < m_nGroupsBuilt; ++i) m_pGroups[i].~CFECGroup();
  m_nGroupsBuilt = 0;
  if (m_pGroups != nullptr) VirtualFree(m_pGroups, 0, MEM_RELEASE);
  if (m_pbRing != nullptr) VirtualFree(m_pbRing, 0, MEM_RELEASE);
  delete[] m_pbParityPacket;
  m_pGroups = nullptr;
  m_pbRing = nullptr;
  m_nGroupStorage = 0;
  m_pbParityPacket = nullptr;
  m_nGroupCount = 0;
  m_nGroupsHeld = 0;
  m_nCurrentIndex = 0;
  m_wCurrentGroupId = 0;
  m_wSyncGroupId = 0;
}

int CFECGroupEncoder::GroupsBehindCurrent(uint16_t groupId) const {
  return SerialDistance(groupId, m_wCurrentGroupId);
}

// A group is held when it is among the newest groupsHeld groups; one ahead of the current group
// never is.
bool CFECGroupEncoder::IsHeld(uint16_t groupId) const {
  const int behind = GroupsBehindCurrent(groupId);
  return behind >= 0 && behind < m_nGroupsHeld;
}

bool CFECGroupEncoder::IsCurrentGroupFull() const {
  return m_pGroups != nullptr && m_pGroups[m_nCurrentIndex].m_wNext >= m_nK;
}

CFECGroupEncoder::CFECGroup* CFECGroupEncoder::GroupWithRoom() {
  CFECGroup* group = &m_pGroups[m_nCurrentIndex];
  if (group->m_wNext >= m_nK) {
    m_nCurrentIndex = (m_nCurrentIndex + 1) % m_nGroupCount;
    if (m_nGroupsHeld < m_nGroupCount) ++m_nGroupsHeld;
    if (m_nCurrentIndex == m_nGroupsBuilt) BuildNextGroup();
    ++m_wCurrentGroupId;
    group = &m_pGroups[m_nCurrentIndex];
    group->Reset(m_wCurrentGroupId);
  }
  return group;
}

unsigned char* CFECGroupEncoder::GetNextDataSlot() {
  if (m_pGroups == nullptr) return nullptr;
  CFECGroup* group = GroupWithRoom();
  return group->m_ppPayloads[group->m_wNext];
}

int CFECGroupEncoder::AddData(const void* payload, int len, int forceSync,
                              unsigned char** ppPacket, int* pnLength) {
  // A payload the slot cannot hold is refused rather than written past the slot.
  if (m_pGroups == nullptr || len < 0 || len > m_nBlockSize || (len > 0 && payload == nullptr)) {
    return 0;
  }
  CFECGroup* group = GroupWithRoom();
  const int slot = group->m_wNext++;
  unsigned char* packet = group->m_ppPackets[slot];

  if (m_bSyncMode == 0 || forceSync != 0 ||
      !IsHeld(m_wSyncGroupId)) {
    m_wSyncGroupId = m_wCurrentGroupId;
  }
  SetPacketSyncGroupId(packet, m_wSyncGroupId);

  group->m_pwPayloadLengths[slot] = static_cast<uint16_t>(len);
  if (len > 0 && payload != packet + kPacketHeaderSize) memcpy(packet + kPacketHeaderSize, payload, len);
  memset(packet + kPacketHeaderSize + len, 0, m_nBlockSize - len);
  if (len > group->m_wMaxLength) group->m_wMaxLength = static_cast<uint16_t>(len);

  *ppPacket = packet;
  *pnLength = len + static_cast<int>(kPacketHeaderSize);
  return 1;
}

CFECGroupEncoder::CFECGroup* CFECGroupEncoder::GetGroup(uint16_t groupId) {
  if (m_pGroups == nullptr || !IsHeld(groupId)) return nullptr;
  const int behind = GroupsBehindCurrent(groupId);  // below groupsHeld, so within the ring
  return &m_pGroups[(m_nCurrentIndex - behind + m_nGroupCount) % m_nGroupCount];
}

// Parity of a group that is not yet full would cover slots still holding an older group's
// bytes, and receivers would rebuild wrong data from it: such a group yields no parity.
int CFECGroupEncoder::BuildParityPacket(uint16_t groupId, uint8_t index, unsigned char** ppPacket,
                                        int* pnLength, unsigned char* into) {
  CFECGroup* group = GetGroup(groupId);
  if (group == nullptr || index < m_nK || index - m_nK >= kMaxParityNumbers ||
      group->m_wNext < m_nK) {
    return 0;
  }
  unsigned char* packet = into != nullptr ? into : m_pbParityPacket;
  SetPacketStreamId(packet, m_dwStreamId);
  SetPacketIndex(packet, index);
  SetPacketGroupId(packet, groupId);
  SetPacketSyncGroupId(packet, m_wSyncGroupId);
  unsigned char* out = packet + kPacketHeaderSize;
  FECEncode(group->m_wMaxLength, group->m_ppPayloads, m_nK, &out, 1, index - m_nK);
  *ppPacket = packet;
  *pnLength = group->m_wMaxLength + static_cast<int>(kPacketHeaderSize);
  return 1;
}

int CFECGroupEncoder::GetNextParityPacket(uint16_t groupId, unsigned char** ppPacket,
                                          int* pnLength, unsigned char* into) {
  CFECGroup* group = GetGroup(groupId);
  if (group == nullptr || group->m_wNext < m_nK || group->m_wNext >= m_nK + kMaxParityNumbers) {
    return 0;
  }
  const uint8_t index = static_cast<uint8_t>(group->m_wNext++);
  return BuildParityPacket(groupId, index, ppPacket, pnLength, into);
}

// An unfilled data slot would go out as an empty packet that receivers then keep in place of
// the real one, so only full groups give random packets.
int CFECGroupEncoder::GetRandomPacket(uint16_t groupId, unsigned char** ppPacket, int* pnLength,
                                      unsigned char* into) {
  CFECGroup* group = GetGroup(groupId);
  if (group == nullptr || group->m_wNext < m_nK) return 0;
  const int r = rand() % (m_nK + kMaxParityNumbers);
  if (r < m_nK) {
    unsigned char* packet = group->m_ppPackets[r];
    SetPacketSyncGroupId(packet, m_wSyncGroupId);
    *ppPacket = packet;
    *pnLength = group->m_pwPayloadLengths[r] + static_cast<int>(kPacketHeaderSize);
    return 1;
  }
  return BuildParityPacket(groupId, static_cast<uint8_t>(r), ppPacket, pnLength, into);
}
