// The sender's packet store and parity source: places payloads into groups of k data packets
// behind the 11-byte packet header, keeps the newest groups in a ring and builds parity packets
// (numbers 0..127) or random repair packets for any group still held.
#pragma once

#include <cstddef>
#include <cstdint>

// Called by the sender's one send thread (Create/Destroy by the thread that opens and closes
// the sender); no lock of its own, nothing is shared.
class CFECGroupEncoder {
 public:
  // One group of the ring: k packet buffers in the encoder's ring storage, reused when the ring
  // wraps. Owned and used only by its encoder.
  class CFECGroup {
   public:
    CFECGroup();
    virtual ~CFECGroup();

    // Bytes of storage one group lays itself out in: its arrays and k slots.
    static size_t StorageSize(int k, int blockSize);
    // Lays out k slots of blockSize + 11 bytes in `storage` (StorageSize bytes, owned by the
    // encoder) with their index byte and stream id.
    void Attach(unsigned char* storage, uint32_t streamId, int k, int blockSize);
    // Prepares the group for a new use under `groupId`.
    void Reset(uint16_t groupId);
    void Destroy();

    unsigned char** m_ppPackets;    // slot i: packet buffer of data index i
    uint16_t* m_pwPayloadLengths;   // payload length per slot, 0 while not filled
    uint16_t m_wNext;               // slots handed out, then parity packets handed out (<= k + 128)
    int m_nSlotCount;               // k
    uint16_t m_wMaxLength;          // largest payload stored in this use
    unsigned char** m_ppPayloads;   // slot + 11: the data block array for the codec

   private:
    unsigned char* m_pbBuffer;      // the slots, inside the encoder's ring storage
  };

  CFECGroupEncoder();
  virtual ~CFECGroupEncoder();

  // groupCount >= 1, 1 <= k <= 128, 0 <= blockSize <= 65535. 0 on bad sizes or allocation failure,
  // with everything freed. Replaces an earlier ring. The ring is only reserved here: a group is
  // laid out, and its pages touched, when the stream first reaches it; Destroy gives them back.
  int Create(uint32_t streamId, int groupCount, int k, int blockSize, int syncMode);
  void Destroy();

  // Stores the payload as the next data packet, starting a new group when the current one is full.
  // *ppPacket stays valid until the ring reuses the group. 0 when len is outside 0..block size.
  // A payload already built at GetNextDataSlot() is not copied.
  int AddData(const void* payload, int len, int forceSync, unsigned char** ppPacket, int* pnLength);
  // Where the next data packet's payload goes (block size bytes in the ring), starting a new
  // group when the current one is full, so that a caller can build the payload in place and
  // hand it to AddData; the same until AddData. Call it only when a payload follows. Null
  // before Create.
  unsigned char* GetNextDataSlot();

  // The group with this id if the ring still holds it, else null.
  CFECGroup* GetGroup(uint16_t groupId);

  // Builds parity packet `index` (k..k+127) of a held, full group in the shared parity buffer,
  // valid until the next parity request, or at `into` (block size + 11 bytes, the caller's)
  // when given.
  int BuildParityPacket(uint16_t groupId, uint8_t index, unsigned char** ppPacket, int* pnLength,
                        unsigned char* into = nullptr);
  // The group's next parity number not yet handed out; 0 when the group is not held, not full,
  // or all 128 are used.
  int GetNextParityPacket(uint16_t groupId, unsigned char** ppPacket, int* pnLength,
                          unsigned char* into = nullptr);
  // A data or parity packet of a held, full group drawn with rand(); a data packet is the ring's.
  int GetRandomPacket(uint16_t groupId, unsigned char** ppPacket, int* pnLength,
                      unsigned char* into = nullptr);

  uint16_t GetCurrentGroupId() const { return m_wCurrentGroupId; }
  // True when the current group already holds k data packets (the next payload opens a new one).
  bool IsCurrentGroupFull() const;
  int GetGroupsHeld() const { return m_nGroupsHeld; }
  int GetGroupCount() const { return m_nGroupCount; }
  int GetK() const { return m_nK; }
  int GetBlockSize() const { return m_nBlockSize; }
  uint32_t GetStreamId() const { return m_dwStreamId; }
  uint16_t GetSyncGroupId() const { return m_wSyncGroupId; }
  // The ring's reserved storage, and the bytes of it groups have been laid out in so far (the
  // stream reaches the ring's positions in order).
  unsigned char* GetRing() const { return m_pbRing; }
  size_t GetRingSize() const { return m_nGroupStorage * static_cast<size_t>(m_nGroupCount); }
  size_t GetRingBytesLaidOut() const { return m_nGroupStorage * static_cast<size_t>(m_nGroupsBuilt); }

 private:
  // Serial distance from groupId up to the current group: 0 for the current one, negative ahead.
  int GroupsBehindCurrent(uint16_t groupId) const;
  bool IsHeld(uint16_t groupId) const;
  // Lays out the group of the next unused ring position.
  void BuildNextGroup();
  // The current group, after starting the next one if the current one is full.
  CFECGroup* GroupWithRoom();

  CFECGroup* m_pGroups;  // raw storage; positions below m_nGroupsBuilt hold a group
  int m_nGroupCount;
  int m_nK;
  int m_nBlockSize;
  uint16_t m_wCurrentGroupId;
  int m_nGroupsHeld;
  int m_nCurrentIndex;
  uint32_t m_dwStreamId;
  unsigned char* m_pbParityPacket;
  int m_bSyncMode;
  uint16_t m_wSyncGroupId;
  unsigned char* m_pbRing;  // every group's storage, reserved at Create
  size_t m_nGroupStorage;   // bytes per group in m_pbRing
  int m_nGroupsBuilt;       // ring positions laid out so far (they are used in order)
};
