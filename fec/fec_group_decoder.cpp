#include "fec/fec_group_decoder.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "fec/fec_codec.h"
#include "fec/packet_header.h"
#include "net/debug_trace.h"
#include "platform/platform.h"

using namespace kestrum;

namespace {
constexpr unsigned char kEmptySlot = 0xFF;

// Group storage is kept to whole cache lines, so that no two groups share one.
size_t RoundUp(size_t bytes) { return (bytes + 63) & ~size_t{63}; }

void* Reserve(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }
void Unreserve(void* region) {
  if (region != nullptr) VirtualFree(region, 0, MEM_RELEASE);
}
}  // namespace

CFECGroupDecoder::CFECGroup::CFECGroup()
    : m_ppData(nullptr),
      m_ppParity(nullptr),
      m_nDataCount(0),
      m_bNextDelivery(0),
      m_nSlotCount(0),
      m_nBlockSize(0),
      m_wMaxLength(0),
      m_ppDataPayloads(nullptr),
      m_ppParityPayloads(nullptr),
      m_nParityCount(0),
      m_pbStorage(nullptr) {}

CFECGroupDecoder::CFECGroup::~CFECGroup() { Destroy(); }

size_t CFECGroupDecoder::CFECGroup::StorageSize(int k, int blockSize) {
  const size_t slotSize = static_cast<size_t>(blockSize) + kPacketHeaderSize;
  return RoundUp(4 * sizeof(unsigned char*) * static_cast<size_t>(k) + 2 * slotSize * k);
}

void CFECGroupDecoder::CFECGroup::Format(unsigned char* storage, int k, int blockSize) {
  const size_t slotSize = static_cast<size_t>(blockSize) + kPacketHeaderSize;
  unsigned char** pointers = reinterpret_cast<unsigned char**>(storage);
  unsigned char* data = storage + 4 * sizeof(unsigned char*) * static_cast<size_t>(k);
  unsigned char* parity = data + slotSize * k;
  for (int i = 0; i < k; ++i) {
    pointers[i] = data + slotSize * i;
    pointers[k + i] = parity + slotSize * i;
    pointers[2 * k + i] = pointers[i] + kPacketHeaderSize;
    pointers[3 * k + i] = pointers[k + i] + kPacketHeaderSize;
  }
}

void CFECGroupDecoder::CFECGroup::Init(int k, int blockSize) {
  m_nSlotCount = k;
  m_nBlockSize = blockSize;
  Detach();
}

void CFECGroupDecoder::CFECGroup::Attach(unsigned char* storage) {
  unsigned char** pointers = reinterpret_cast<unsigned char**>(storage);
  const int k = m_nSlotCount;
  m_pbStorage = storage;
  m_ppData = pointers;
  m_ppParity = pointers + k;
  m_ppDataPayloads = pointers + 2 * k;
  m_ppParityPayloads = pointers + 3 * k;
  Reset();
}

unsigned char* CFECGroupDecoder::CFECGroup::Detach() {
  unsigned char* storage = m_pbStorage;
  m_pbStorage = nullptr;
  m_ppData = m_ppParity = m_ppDataPayloads = m_ppParityPayloads = nullptr;
  Reset();
  return storage;
}

void CFECGroupDecoder::CFECGroup::Destroy() {
  Detach();
  m_nSlotCount = 0;
}

void CFECGroupDecoder::CFECGroup::Reset() {
  m_nDataCount = 0;
  m_nParityCount = 0;
  m_bNextDelivery = 0;
  m_wMaxLength = 0;
  if (m_pbStorage == nullptr) return;
  for (int i = 0; i < m_nSlotCount; ++i) SetPacketIndex(m_ppData[i], kEmptySlot);
}

bool CFECGroupDecoder::CFECGroup::HasData(int index) const {
  return m_nDataCount != 0 && PacketIndex(m_ppData[index]) == index;
}

int CFECGroupDecoder::CFECGroup::Accept(const unsigned char* packet, int len) {
  if (m_pbStorage == nullptr || IsComplete()) return 0;
  const int payloadLength = len - static_cast<int>(kPacketHeaderSize);
  const int index = PacketIndex(packet);
  unsigned char* slot;
  if (index < m_nSlotCount) {
    slot = m_ppData[index];
    if (PacketIndex(slot) != kEmptySlot) return 0;
    ++m_nDataCount;
  } else {
    // Parity numbers beyond 127 have no code row; one from the network must not reach the codec.
    if (index - m_nSlotCount >= kMaxParityNumbers) return 0;
    for (int i = 0; i < m_nParityCount; ++i) {
      if (PacketIndex(m_ppParity[i]) == index) return 0;
    }
    slot = m_ppParity[m_nParityCount++];
  }
  // Only a stored packet counts towards the length the group is rebuilt to.
  if (payloadLength > m_wMaxLength) {
    m_wMaxLength = static_cast<uint16_t>(payloadLength < m_nBlockSize ? payloadLength : m_nBlockSize);
  }
  memcpy(slot, packet, len);
  memset(slot + len, 0, m_nBlockSize + kPacketHeaderSize - len);
  return 1;
}

CFECGroupDecoder::CFECGroupDecoder()
    : m_pGroups(nullptr),
      m_nGroupCount(0),
      m_nK(0),
      m_nBlockSize(0),
      m_wHeadGroupId(0),
      m_nHeadIndex(0),
      m_nWindowLength(0),
      m_dwStreamId(0),
      m_bNeedSync(1),
      m_pbRing(nullptr),
      m_nGroupStorage(0),
      m_pqwBuilt(nullptr),
      m_ppFreeStorage(nullptr),
      m_nFreeStorage(0),
      m_nFormattedStorage(0) {
  FECInitialize();
}

CFECGroupDecoder::~CFECGroupDecoder() { Destroy(); }

int CFECGroupDecoder::Create(int groupCount, int k, int blockSize) {
  Destroy();
  if (groupCount < 1 || groupCount > 65535 || k < 1 || k > kMaxGroupDataPackets ||
      blockSize < 0 || blockSize > 65535) {
    return 0;
  }
  // Reserved, not touched: the pages of a group are committed as the group is first used, so
  // that a ring sized for a fast link costs nothing until the stream fills it.
  const size_t count = static_cast<size_t>(groupCount);
  m_nGroupStorage = CFECGroup::StorageSize(k, blockSize);
  if (m_nGroupStorage > SIZE_MAX / count) return 0;
  m_pGroups = static_cast<CFECGroup*>(Reserve(sizeof(CFECGroup) * count));
  m_pbRing = static_cast<unsigned char*>(Reserve(m_nGroupStorage * count));
  m_pqwBuilt = new (std::nothrow) uint64_t[(count + 63) / 64]();
  m_ppFreeStorage = static_cast<unsigned char**>(Reserve(sizeof(unsigned char*) * count));
  if (m_pGroups == nullptr || m_pbRing == nullptr || m_pqwBuilt == nullptr || m_ppFreeStorage == nullptr) {
    Destroy();
    return 0;
  }
  m_nGroupCount = groupCount;
  m_nK = k;
  m_nBlockSize = blockSize;
  m_wHeadGroupId = 0;
  m_nHeadIndex = 0;
  m_nWindowLength = 1;
  m_dwStreamId = 0;
  m_bNeedSync = 1;
  m_nFreeStorage = 0;
  m_nFormattedStorage = 0;
  BuildPosition(m_nHeadIndex);
  return 1;
}

void CFECGroupDecoder::Destroy() {
  if (m_pGroups != nullptr && m_pqwBuilt != nullptr) {
    for (int i = 0; i < m_nGroupCount; ++i) {
      if (m_pqwBuilt[i >> 6] & (uint64_t{1} << (i & 63))) m_pGroups[i].~CFECGroup();
    }
  }
  Unreserve(m_pGroups);
  Unreserve(m_pbRing);
  Unreserve(m_ppFreeStorage);
  delete[] m_pqwBuilt;
  m_pGroups = nullptr;
  m_pbRing = nullptr;
  m_pqwBuilt = nullptr;
  m_ppFreeStorage = nullptr;
  m_nFreeStorage = 0;
  m_nFormattedStorage = 0;
  m_nGroupStorage = 0;
  m_nGroupCount = 0;
  m_wHeadGroupId = 0;
  m_nHeadIndex = 0;
  m_nWindowLength = 0;
  m_dwStreamId = 0;
  m_bNeedSync = 1;
}

void CFECGroupDecoder::Reset() {
  m_bNeedSync = 1;
  m_wHeadGroupId = 0;
  m_nHeadIndex = 0;
  m_nWindowLength = 0;
  m_dwStreamId = 0;
  if (m_pqwBuilt == nullptr) return;
  for (int i = 0; i < m_nGroupCount; ++i) {
    if (m_pqwBuilt[i >> 6] & (uint64_t{1} << (i & 63))) Retire(&m_pGroups[i]);
  }
}

bool CFECGroupDecoder::LendStorage(CFECGroup* group) {
  if (group->HasStorage()) return true;
  unsigned char* storage;
  if (m_nFreeStorage > 0) {
    storage = m_ppFreeStorage[--m_nFreeStorage];
  } else if (m_nFormattedStorage < m_nGroupCount) {
    storage = m_pbRing + m_nGroupStorage * static_cast<size_t>(m_nFormattedStorage++);
    CFECGroup::Format(storage, m_nK, m_nBlockSize);
  } else {
    return false;
  }
  group->Attach(storage);
  return true;
}

void CFECGroupDecoder::Retire(CFECGroup* group) {
  unsigned char* storage = group->Detach();
  if (storage != nullptr) m_ppFreeStorage[m_nFreeStorage++] = storage;
}

void CFECGroupDecoder::BuildPosition(int position) {
  uint64_t& word = m_pqwBuilt[position >> 6];
  const uint64_t bit = uint64_t{1} << (position & 63);
  if (word & bit) return;
  CFECGroup* group = new (&m_pGroups[position]) CFECGroup();
  group->Init(m_nK, m_nBlockSize);
  word |= bit;
}

uint16_t CFECGroupDecoder::OldestGroupId() const {
  return static_cast<uint16_t>(m_wHeadGroupId - m_nWindowLength + 1);
}

CFECGroupDecoder::CFECGroup* CFECGroupDecoder::GroupAt(uint16_t groupId) {
  if (m_pGroups == nullptr) return nullptr;
  const int behindHead = SerialDistance(groupId, m_wHeadGroupId);
  if (behindHead < 0 || behindHead >= m_nWindowLength) return nullptr;
  return &m_pGroups[(m_nHeadIndex - behindHead + m_nGroupCount) % m_nGroupCount];
}

CFECGroupDecoder::CFECGroup* CFECGroupDecoder::GetGroup(uint16_t groupId) { return GroupAt(groupId); }

int CFECGroupDecoder::GetMissingCount(uint16_t groupId) {
  const CFECGroup* group = GroupAt(groupId);
  if (group == nullptr) return 0;
  return m_nK - group->HeldCount();
}

int CFECGroupDecoder::OnPacket(const void* packetData, int len) {
  // The owner promises 11..blockSize + 11 bytes; anything else would not fit a slot.
  if (m_pGroups == nullptr || packetData == nullptr || len < static_cast<int>(kPacketHeaderSize) ||
      len > m_nBlockSize + static_cast<int>(kPacketHeaderSize)) {
    return 0;
  }
  const unsigned char* packet = static_cast<const unsigned char*>(packetData);
  const uint32_t streamId = PacketStreamId(packet);
  const uint16_t groupId = PacketGroupId(packet);
  const uint16_t syncGroupId = PacketSyncGroupId(packet);

  if (streamId != m_dwStreamId) Reset();
  if (m_bNeedSync) {
    DebugTrace("SyncGroupId: %d, GroupId: %d\n", syncGroupId, groupId);
    OnStreamSync(streamId);
    m_dwStreamId = streamId;
    m_bNeedSync = 0;
    // A one-group window at the sync group, in the ring position the head had.
    m_wHeadGroupId = syncGroupId;
    m_nWindowLength = 1;
    BuildPosition(m_nHeadIndex);
  }

  if (!AdvanceWindow(groupId)) return 0;
  CFECGroup* group = GroupAt(groupId);
  if (group == nullptr || group->IsComplete()) return 0;
  if (!LendStorage(group) || !group->Accept(packet, len)) return 0;

  if (groupId == OldestGroupId()) FlushFront();
  return 1;
}

void CFECGroupDecoder::FlushFront() {
  while (m_nWindowLength > 0) {
    const uint16_t oldest = OldestGroupId();
    CFECGroup* group = GroupAt(oldest);
    if (!group->IsComplete()) {
      DeliverInOrder(oldest, group);
      return;
    }
    DecodeGroup(oldest, group);
    Retire(group);
    --m_nWindowLength;
  }
  // Every group up to the head was complete: the next one opens the window.
  MoveHead(static_cast<uint16_t>(m_wHeadGroupId + 1), 1);
}

int CFECGroupDecoder::AdvanceWindow(uint16_t groupId) {
  if (m_pGroups == nullptr || SerialBefore(groupId, OldestGroupId())) return 0;
  const int ahead = SerialDistance(m_wHeadGroupId, groupId);
  if (ahead <= 0) return 1;
  if (ahead > m_nGroupCount) DebugTrace("BUFFER OVERFLOW Group Count: %d\n", ahead - m_nGroupCount);

  // A jump beyond the ring skips the groups between without ever giving them a position.
  const int positions = ahead < m_nGroupCount ? ahead : m_nGroupCount;
  const int evicted = EvictOldest(m_nWindowLength + positions - m_nGroupCount);
  MoveHead(groupId, positions);
  // Groups that became the oldest by the eviction must not wait for the next one: a complete
  // group would otherwise sit there, and delay everything behind it, for a whole ring.
  if (evicted > 0) FlushFront();
  ReportIncomplete(groupId, positions < m_nGroupCount - 1 ? positions : m_nGroupCount - 1);
  return 1;
}

int CFECGroupDecoder::EvictOldest(int count) {
  for (int i = 0; i < count; ++i) {
    const uint16_t oldest = OldestGroupId();
    CFECGroup* group = GroupAt(oldest);
    if (group->IsComplete()) {
      DecodeGroup(oldest, group);
    } else {
      DeliverWithLoss(oldest, group);
    }
    Retire(group);
    --m_nWindowLength;
  }
  return count > 0 ? count : 0;
}

void CFECGroupDecoder::MoveHead(uint16_t headGroupId, int positions) {
  for (int i = 0; i < positions; ++i) {
    m_nHeadIndex = (m_nHeadIndex + 1) % m_nGroupCount;
    BuildPosition(m_nHeadIndex);
  }
  m_wHeadGroupId = headGroupId;
  m_nWindowLength += positions;
}

void CFECGroupDecoder::ReportIncomplete(uint16_t headGroupId, int count) {
  for (int i = count; i >= 1; --i) {
    const uint16_t groupId = static_cast<uint16_t>(headGroupId - i);
    const int missing = GetMissingCount(groupId);
    if (missing != 0) OnGroupIncomplete(groupId, missing);
  }
}

void CFECGroupDecoder::DeliverInOrder(uint16_t groupId, CFECGroup* group) {
  while (group->m_bNextDelivery < m_nK && group->HasData(group->m_bNextDelivery)) {
    OnPacketData(groupId, group->m_bNextDelivery, group->m_ppDataPayloads[group->m_bNextDelivery]);
    ++group->m_bNextDelivery;
  }
}

void CFECGroupDecoder::DeliverWithLoss(uint16_t groupId, CFECGroup* group) {
  while (group->m_bNextDelivery < m_nK) {
    const uint8_t index = group->m_bNextDelivery;
    if (group->HasData(index)) {
      OnPacketData(groupId, index, group->m_ppDataPayloads[index]);
    } else {
      OnPacketLost(groupId, index);
    }
    ++group->m_bNextDelivery;
  }
}

void CFECGroupDecoder::DecodeGroup(uint16_t groupId, CFECGroup* group) {
  if (group->m_nParityCount == 0) {
    DeliverInOrder(groupId, group);
    return;
  }
  int missing[128];
  int parityNums[128];
  int cnt = 0;
  for (int i = 0; i < m_nK; ++i) {
    if (!group->HasData(i)) missing[cnt++] = i;
  }
  for (int i = 0; i < group->m_nParityCount; ++i) {
    parityNums[i] = PacketIndex(group->m_ppParity[i]) - m_nK;
  }
  // Exactly k packets are held, so the missing count equals the parity count.
  if (cnt != group->m_nParityCount ||
      FECDecode(group->m_wMaxLength, group->m_ppDataPayloads, m_nK, group->m_ppParityPayloads,
                parityNums, missing, static_cast<unsigned short>(cnt)) != 0) {
    DebugTrace("DECODE FAILED GroupID: %d\n", groupId);
    DeliverWithLoss(groupId, group);
    return;
  }
  for (int i = 0; i < cnt; ++i) {
    unsigned char* slot = group->m_ppData[missing[i]];
    SetPacketIndex(slot, static_cast<uint8_t>(missing[i]));
    SetPacketGroupId(slot, groupId);
    // Beyond the rebuilt length the slot still holds an older group's bytes.
    memset(slot + kPacketHeaderSize + group->m_wMaxLength, 0, m_nBlockSize - group->m_wMaxLength);
  }
  group->m_nDataCount = m_nK;
  DeliverInOrder(groupId, group);
}

void CFECGroupDecoder::OnStreamSync(uint32_t) {}
void CFECGroupDecoder::OnGroupIncomplete(uint16_t, int) {}
void CFECGroupDecoder::OnPacketData(uint16_t, uint8_t, const unsigned char*) {}
void CFECGroupDecoder::OnPacketLost(uint16_t, uint8_t) {}
