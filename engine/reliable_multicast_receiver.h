// The receiving end of a reliable multicast stream: one thread receives the data and status
// ports, feeds the group decoder, answers status packets with repair requests and turns the
// decoder's hooks into the application's callbacks.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/parity_check.h"
#include "engine/receiver_guards.h"
#include "engine/spin_wait.h"
#include "engine/reliable_multicast.h"
#include "engine/stream_auth.h"
#include "engine/trailer_verifier.h"
#include "engine/wire_format.h"
#include "fec/fec_group_decoder.h"
#include "net/ip_address.h"
#include "net/network_event.h"
#include "net/udp_socket.h"
#include "platform/datagram_batch.h"
#include "platform/platform.h"

// Threads: the controlling thread calls Open, Close and Release; the receive thread does all
// receiving, decoding, request sending and calling back, and alone touches the decoder, the
// buffers and the loss counters while open. m_csReceiver is held around every application
// callback and while the callback is set. The getters and the source filter are single atomic
// words, read and written without a lock from any thread. A keyed receiver's tag helpers only
// read the batch being handled, until the receive thread has their verdicts
// (engine/trailer_verifier.h).
class CReliableMulticastReceiver : public CFECGroupDecoder, public IReliableMulticastReceiver {
 public:
  CReliableMulticastReceiver();
  virtual ~CReliableMulticastReceiver();

  void Release() override;
  int Open(const char* localAddress, const char* groupAddress, unsigned short port,
           float rateKbps, float bufferSeconds, unsigned short maxPayload,
           unsigned short groupSize) override;
  void Close() override;
  int GetPendingGroupCount() override;
  int GetGroupCapacity() override;
  void SetSourceFilter(unsigned long address, unsigned short port) override;

  virtual DWORD ReceiveThreadProc();

  // Datagrams taken from a port per receive call.
  static constexpr int kReceiveBatch = 32;
  // Keyed streams: the replay windows of this many sources are kept.
  static constexpr int kTrailerSources = 8;

  // The pre-shared key of authenticated streams (engine/stream_auth.h), from the next Open;
  // controlling thread. False for a length outside 16 to 64 (null and 0 remove the key).
  bool SetKey(const void* key, size_t length) { return m_Key.Set(key, length); }
  // Datagrams dropped by the trailer check since Open, by cause (TrailerVerdict - 1).
  DWORD GetDroppedDatagrams(int cause) const {
    return m_dwDropped[cause].load(std::memory_order_relaxed);
  }

  // Stores the application's callback and context under m_csReceiver (the factory's part).
  void SetCallback(ICallback* callback, unsigned long context);

  // Loss accounting by sequence number of the data-port datagrams of the locked stream.
  void ResetLossCounters();
  void CountSequence(uint16_t sequence);
  DWORD GetTotalPackets() const { return m_dwTotalPackets; }
  DWORD GetLostPackets() const { return m_dwLostPackets; }

  // Monitoring counters (engine/statistics.h), any thread; reset by Open. The peak is the
  // longest window since the previous TakePeakPendingGroups.
  DWORD GetLostGroups() const { return m_dwLostGroups.load(std::memory_order_relaxed); }
  DWORD GetUnrepairedPackets() const { return m_dwUnrepaired.load(std::memory_order_relaxed); }
  DWORD GetMismatchedPackets() const { return m_dwMismatched.load(std::memory_order_relaxed); }
  int TakePeakPendingGroups() {
    return m_nPeakPendingGroups.exchange(m_nPendingGroups.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
  }

  // What the receive thread does with one datagram of the data port (P) or the status port
  // (P + 1) from `from`; public so that the per-datagram path can be driven directly.
  // A data datagram cut to the receive buffer (longer than the fragment size allows) comes with
  // cut set: it is handled as a packet of its header with an empty block.
  void HandleDataDatagram(const uint8_t* datagram, int length, const CIpAddress& from,
                          bool cut = false);
  void HandleStatusDatagram(const uint8_t* datagram, int length, const CIpAddress& from);
  // One datagram as received on the data port (isData) or the status port: a keyed receiver
  // checks its trailer before anything else looks at it; then as above.
  void ReceiveDatagram(const uint8_t* datagram, int length, const CIpAddress& from, bool isData,
                       bool cut);
  // One receive call's datagrams (at most kReceiveBatch), as ReceiveDatagram takes them one
  // by one; a keyed receiver checks their tags on its helper threads too
  // (engine/trailer_verifier.h).
  void ReceiveBatch(const _DATAGRAM* batch, int count, bool isData);

  // Keyed streams: how many threads besides the receive thread check tags, from the next Open;
  // 0 keeps it all on the receive thread. Unset, as many as the process's processors allow.
  void SetTagHelpers(int helpers) { m_nTagHelpers = helpers; }
  int GetTagHelpers() const { return m_TrailerVerifier.HelperCount(); }

 protected:
  void OnStreamSync(uint32_t streamId) override;
  void OnGroupIncomplete(uint16_t groupId, int missing) override;
  void OnPacketData(uint16_t groupId, uint8_t index, const unsigned char* payload) override;
  void OnPacketLost(uint16_t groupId, uint8_t index) override;

 private:
  CReliableMulticastReceiver(const CReliableMulticastReceiver&) = delete;
  CReliableMulticastReceiver& operator=(const CReliableMulticastReceiver&) = delete;

  static DWORD WINAPI ReceiveThreadEntry(LPVOID self);
  // Receive thread: waits for one of the two events, spinning first where that pays; the
  // result of WaitForMultipleObjects.
  DWORD WaitForDatagrams(const HANDLE* events);
  static int DefaultTagHelpers();
  // Keyed: a datagram's trailer verdict, counted and traced when it drops the datagram.
  bool PassesTrailer(kestrum::TrailerVerdict verdict);
  // A datagram that passed its trailer check, or any of a plain stream.
  void HandleAuthentic(const uint8_t* datagram, int length, const CIpAddress& from, bool isData,
                       bool cut);
  bool PassesFilter(const CIpAddress& from) const;
  bool IsLockedSource(const CIpAddress& from) const;
  // Whether a packet may start a stream: a header a sender can have written.
  bool IsPlausibleStart(const uint8_t* packet, int length) const;
  // A datagram of another stream is held until one more of that stream from the same socket
  // confirms it; true (with the held packet fed) when this one does. From another host than
  // the locked stream's, only once the locked source has been silent for longer than its
  // rounds allow.
  bool ConfirmNewStream(const uint8_t* datagram, int length, const CIpAddress& from,
                        uint32_t streamId, bool isData);
  void HandleDataPacket(const uint8_t* datagram, int length, const CIpAddress& from);
  void FeedPacket(const uint8_t* packet, int length, const CIpAddress& from);
  // Whether a packet of the locked stream agrees with this receiver's group size and fragment
  // size as far as the packet shows: an index a parity number can reach, a data packet's block
  // an exact chain, a parity packet as long as its group's blocks.
  bool AgreesWithSizes(const uint8_t* packet, int length);
  // The stream showed a sign of a sender with other sizes: from now on none of its data reaches
  // the application, each data packet is reported lost instead.
  void NoteMismatch();
  void ReportLost(uint16_t groupId, uint8_t index);
  // Steps the window through a jump beyond the ring, so that every group it passes is reported.
  void CatchUp(uint16_t groupId);
  // Whether the locked stream may move its window to groupId: at once within a ring; a jump of
  // more than a ring only when a second datagram of the stream lands within a ring of the first.
  // The first one's data packet (null for a status packet) is held, and fed once confirmed.
  bool ConfirmJump(uint16_t groupId, const uint8_t* packet, int length);
  // The locked source was heard from (its stream or a new one of the same socket).
  void NoteLockedSource();
  // A group of the locked stream is known to exist: a packet of it came, or a status packet
  // named a later group.
  void NoteKnownGroup(uint16_t groupId);
  // Before another stream takes over: the locked stream's groups known to exist that are still
  // in the window are given up, their missing data reported lost.
  void GiveUpLockedStream();
  void SendRepairRequest(const kestrum::_STATUS_PACKET& status, const CIpAddress& from);
  void PublishWindow();
  void ForgetGuards();
  // The tick of the batch being handled, or the clock's outside one.
  DWORD Now() const { return m_bInBatch ? m_dwBatchTick : GetTickCount(); }

  CRITICAL_SECTION m_csReceiver;
  std::atomic<int> m_bRunning;
  HANDLE m_hReceiveThread;
  ICallback* m_pCallback;
  unsigned long m_dwContext;
  CNetworkEvent m_DataEvent;
  CNetworkEvent m_StatusEvent;
  CIpAddress m_DataAddress;
  CIpAddress m_StatusAddress;
  CUDPSocket m_DataSocket;
  CUDPSocket m_RequestSocket;
  CUDPSocket m_StatusSocket;
  uint8_t* m_pRecvBuffer;  // kReceiveBatch receive buffers, then the two held packets
  DWORD m_dwRecvSize;
  int m_bSeqStarted;
  uint16_t m_wLastSeq;
  DWORD m_dwTotalPackets;
  DWORD m_dwLostPackets;
  std::atomic<uint32_t> m_dwFilterAddress;
  std::atomic<uint16_t> m_wFilterPort;

  // The source (address and port) of the locked stream: a sender sends everything from one
  // socket, so datagrams of that stream from anywhere else are forged and dropped.
  CIpAddress m_LockedSource;
  // The datagram being fed to the decoder, for OnStreamSync to take its source.
  const CIpAddress* m_pCurrentSource;
  // Guards of the locked stream; all three are forgotten together (ForgetGuards).
  kestrum::_HELD_PACKET m_Held;
  kestrum::_PENDING_JUMP m_Jump;
  kestrum::_KNOWN_END m_KnownEnd;
  // When the locked source was last heard: another source takes over only after it fell silent.
  DWORD m_dwLockedSourceTick;
  // Receive thread: the tick at which the batch being handled was taken (m_bInBatch), so that
  // its datagrams do not read the clock one by one.
  DWORD m_dwBatchTick;
  bool m_bInBatch;
  // Window length and ring size, published for the getters of other threads.
  std::atomic<int> m_nPendingGroups;
  std::atomic<int> m_nGroupCapacity;
  // Monitoring: written by the receive thread (the peak also by its reader).
  std::atomic<int> m_nPeakPendingGroups{0};
  std::atomic<DWORD> m_dwLostGroups{0};
  std::atomic<DWORD> m_dwUnrepaired{0};
  std::atomic<DWORD> m_dwMismatched{0};
  int m_bLostGroupSeen = 0;
  // The locked stream showed a mismatch; the packet being fed shows one.
  bool m_bMismatch = false;
  bool m_bFeedingMismatch = false;
  bool m_bFeedingCut = false;  // the data datagram being handled was cut to the buffer
  kestrum::CParityCheck m_ParityCheck;
  uint16_t m_wLastLostGroup = 0;
  uint8_t m_RequestBuffer[kestrum::kMaxRequestSize + kestrum::kTrailerSize];
  // Authenticated streams: the key; the trailers checked and written while a keyed stream is
  // open (receive thread).
  kestrum::CStreamKey m_Key;
  kestrum::CTrailerReader m_TrailerReader;
  kestrum::CTrailerWriter m_TrailerWriter;
  kestrum::CTrailerVerifier m_TrailerVerifier;
  int m_nTagHelpers = -1;  // controlling thread; -1 for DefaultTagHelpers
  std::atomic<DWORD> m_dwDropped[kestrum::kTrailerDropCauses] = {};
  bool m_bDropTraced[kestrum::kTrailerDropCauses] = {};  // this stream
  // Receive thread: one receive call's datagrams, each in its own m_dwRecvSize part of
  // m_pRecvBuffer.
  _DATAGRAM m_Batch[kReceiveBatch];
  // Receive thread: how long it looks for datagrams before it blocks, learnt from the stream.
  kestrum::CSpinBudget m_ReceiveSpin;
};
