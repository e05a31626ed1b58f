// The receiver's half of the error correction: locks onto a stream, keeps a sliding window of
// groups in a ring, delivers data packets of the oldest group in order, rebuilds groups from any
// k of their packets and gives up what the ring can no longer hold. Derived classes learn of all
// this through the four hooks.
#pragma once

#include <cstddef>
#include <cstdint>

// Create/Destroy on the thread that opens and closes the owner; OnPacket, AdvanceWindow,
// GetMissingCount and every hook on one network thread. No lock of its own.
class CFECGroupDecoder {
 public:
  // One group of the window: k data slots by index and k parity slots in arrival order, each
  // blockSize + 11 bytes, in storage the decoder lends it from its first packet until it
  // leaves the window. Owned and used only by its decoder.
  class CFECGroup {
   public:
    CFECGroup();
    virtual ~CFECGroup();

    // Bytes of storage one group lays itself out in: its pointer arrays and its 2k slots.
    static size_t StorageSize(int k, int blockSize);
    // Lays out storage (StorageSize bytes, owned by the decoder) that no group has used yet:
    // the pointer arrays, which stay valid for every later group lent the same storage.
    static void Format(unsigned char* storage, int k, int blockSize);
    // A group without storage: it holds nothing, and takes nothing until it is lent some.
    void Init(int k, int blockSize);
    // Lends the group formatted storage and empties it.
    void Attach(unsigned char* storage);
    // Empties the group and hands back its storage (null when it had none).
    unsigned char* Detach();
    void Destroy();
    // Empties the group: counts and lengths 0, every data slot marked empty.
    void Reset();
    bool HasStorage() const { return m_pbStorage != nullptr; }
    // Stores a packet of len bytes (11..blockSize + 11); 0 when refused: the group already
    // holds k packets, a duplicate, or a parity number above 127.
    int Accept(const unsigned char* packet, int len);
    bool HasData(int index) const;
    // Packets held, data and parity; a group holding k of them is complete and takes no more.
    int HeldCount() const { return m_nDataCount + m_nParityCount; }
    bool IsComplete() const { return HeldCount() >= m_nSlotCount; }

    unsigned char** m_ppData;          // slot i: data packet of index i; index byte 0xFF = empty
    unsigned char** m_ppParity;        // parity packets in arrival order
    int m_nDataCount;
    uint8_t m_bNextDelivery;           // first data slot not yet delivered
    int m_nSlotCount;                  // k
    int m_nBlockSize;
    uint16_t m_wMaxLength;             // largest payload received, at most blockSize
    unsigned char** m_ppDataPayloads;  // data slot + 11
    unsigned char** m_ppParityPayloads;  // parity slot + 11
    int m_nParityCount;

   private:
    unsigned char* m_pbStorage;  // lent by the decoder; null while the group holds nothing
  };

  CFECGroupDecoder();
  virtual ~CFECGroupDecoder();

  // groupCount >= 1, 1 <= k <= 128, 0 <= blockSize <= 65535; 0 on bad sizes or allocation
  // failure, with everything freed. Replaces an earlier ring. The ring is only reserved here.
  // A group is lent storage at its first packet and gives it back as it leaves the window;
  // the storage given back last is lent first, so that a stream touches only as many groups'
  // pages as its window ever held at once (a lossless stream a few, whatever the ring), and
  // those stay in cache. Destroy gives every touched page back.
  int Create(int groupCount, int k, int blockSize);
  void Destroy();

  // Feeds one received data or parity packet; 1 stored, 0 dropped.
  int OnPacket(const void* packet, int len);
  // 0 when groupId is older than the window; otherwise moves the head up to it if newer.
  int AdvanceWindow(uint16_t groupId);
  // Packets the group still lacks (k - data - parity) if it is in the window, else 0.
  int GetMissingCount(uint16_t groupId);
  // Unlocks from the stream and drops every group without hooks.
  void Reset();
  CFECGroup* GetGroup(uint16_t groupId);

  uint32_t GetStreamId() const { return m_dwStreamId; }
  int IsSyncNeeded() const { return m_bNeedSync; }
  uint16_t GetHeadGroupId() const { return m_wHeadGroupId; }
  int GetWindowLength() const { return m_nWindowLength; }
  int GetGroupCount() const { return m_nGroupCount; }
  int GetK() const { return m_nK; }
  int GetBlockSize() const { return m_nBlockSize; }

 protected:
  // The first packet of a stream arrived; called before the window is placed.
  virtual void OnStreamSync(uint32_t streamId);
  // After the head moved: a group just below the new head still lacks `missing` packets.
  virtual void OnGroupIncomplete(uint16_t groupId, int missing);
  // A data packet's payload, received or rebuilt: blockSize bytes, exactly once, in order.
  virtual void OnPacketData(uint16_t groupId, uint8_t index, const unsigned char* payload);
  // A data packet of an abandoned group that never arrived and could not be rebuilt.
  virtual void OnPacketLost(uint16_t groupId, uint8_t index);

  // Raw storage; the group of a ring position is laid out when the head first reaches it (its
  // bit in m_pqwBuilt set), so every position in the window holds one.
  CFECGroup* m_pGroups;
  int m_nGroupCount;
  int m_nK;
  int m_nBlockSize;
  uint16_t m_wHeadGroupId;
  int m_nHeadIndex;
  int m_nWindowLength;
  uint32_t m_dwStreamId;
  int m_bNeedSync;

 private:
  // The group of an id in the window, else null. Looks up only: every position in the window
  // was laid out as the head reached it.
  CFECGroup* GroupAt(uint16_t groupId);
  uint16_t OldestGroupId() const;
  // Lays out the group of a ring position the window reaches for the first time.
  void BuildPosition(int position);

  // The steps of a forward move of the window, in their order.
  // Gives up the `count` oldest groups (rebuilt and delivered if complete, else delivered with
  // their losses) to free ring positions for newer ones; returns how many left (0 for count <= 0).
  int EvictOldest(int count);
  // Moves the head `positions` ring positions on, to headGroupId, and grows the window by as many.
  void MoveHead(uint16_t headGroupId, int positions);
  // OnGroupIncomplete for each of the `count` groups just below the head that still lacks packets.
  void ReportIncomplete(uint16_t headGroupId, int count);
  // From the oldest group up: complete groups are rebuilt, delivered and leave the window; the
  // first incomplete one is delivered up to its first gap.
  void FlushFront();
  void DeliverInOrder(uint16_t groupId, CFECGroup* group);
  void DeliverWithLoss(uint16_t groupId, CFECGroup* group);
  void DecodeGroup(uint16_t groupId, CFECGroup* group);

  // Lends the group storage before its first packet; 0 when none is left (never while the
  // window is shorter than the ring).
  bool LendStorage(CFECGroup* group);
  // Empties a group that leaves the window and takes its storage back.
  void Retire(CFECGroup* group);

  unsigned char* m_pbRing;  // groupCount storages, reserved at Create
  size_t m_nGroupStorage;   // bytes per storage in m_pbRing
  uint64_t* m_pqwBuilt;     // one bit per ring position whose group object is constructed
  unsigned char** m_ppFreeStorage;  // storages given back, the last one on top
  int m_nFreeStorage;
  int m_nFormattedStorage;  // storages [0, this) of m_pbRing have been formatted
};
