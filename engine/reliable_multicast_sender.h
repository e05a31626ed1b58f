// The sending end of a reliable multicast stream: send queue, send thread with pacing and the
// parity burst, repair rounds answered from the request thread's merged requests.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/reliable_multicast.h"
#include "engine/repair_rounds.h"
#include "engine/send_queue.h"
#include "engine/spin_wait.h"
#include "engine/stream_auth.h"
#include "engine/trailer_sealer.h"
#include "engine/wire_format.h"
#include "fec/fec_group_encoder.h"
#include "net/ip_address.h"
#include "net/network_event.h"
#include "net/udp_socket.h"
#include "platform/datagram_batch.h"
#include "platform/platform.h"

// Threads: the controlling thread calls Open, Close and Release; application threads call
// SendFragment and SendFrame; the send thread does all sending; the request thread merges
// requests and, beside them, faults the encoder's ring in a little ahead of the stream
// (m_hPopulateEvent, m_nRingWanted), so that the send thread does not stop to do it. Close
// waits for the callers inside SendFragment (m_nCallers) to leave before it frees what they
// use; m_hCloseEvent wakes those that are blocked. m_csQueue guards the send queue, the queue's
// event changes and the payload counters; m_csRepair guards the repair maps, the round manager
// and the round's requesters. The encoder, the pacing members, the sequence number and the
// other counters belong to the send thread while open.
class CReliableMulticastSender : public IReliableMulticastSender {
 public:
  using CSendQueue = kestrum::CSendQueue;
  using CRepairRoundManager = kestrum::CRepairRoundManager;

  CReliableMulticastSender();

  void Release() override;
  int Open(const char* localAddress, const char* destAddress, unsigned short port, float rateKbps,
           float bufferSeconds, int flushIdleGroups, int syncMode, float redundancy,
           unsigned short maxPayload, unsigned short groupSize) override;
  void Close() override;
  int SendFragment(const void* data, unsigned short length, unsigned long timeoutMs, int first,
                   int last, int syncPoint) override;
  int SendFrame(const void* data, unsigned long length, unsigned long timeoutMs,
                int syncPoint) override;
  unsigned long GetSentPacketCount() override;
  double GetSentBytes() override;

  // Monitoring counters (engine/statistics.h), any thread; reset by Open.
  DWORD GetRepairRounds() const { return m_dwRepairRounds.load(std::memory_order_relaxed); }
  DWORD GetRepairPackets() const { return m_dwRepairPackets.load(std::memory_order_relaxed); }
  // Fragments waiting in the send queue; 0 when closed.
  DWORD GetQueuedFragments();

  // What the request thread does with the datagrams of one receive call on the request port
  // (P + 2): each is checked on its own, and those that pass are merged under one hold of
  // m_csRepair, at the tick the batch was taken. Public so that the path can be driven directly.
  void HandleRequestBatch(const _DATAGRAM* datagrams, int count);
  // The same for one datagram from `from`.
  void HandleRequestDatagram(const uint8_t* datagram, int length, const CIpAddress& from);
  // Request thread: counts a request the trailer check dropped, and traces its cause once a
  // stream.
  void NoteDroppedRequest(int cause);

  virtual ~CReliableMulticastSender();
  virtual DWORD SendThreadProc();
  virtual DWORD RequestThreadProc();

  static constexpr int kSendQueueSlots = 16;
  static constexpr int kRoundRecords = 16;
  // Keyed requests: the replay windows of this many receivers are kept.
  static constexpr int kRequestSources = 256;

  // The pre-shared key of authenticated streams (engine/stream_auth.h), from the next Open;
  // controlling thread. False for a length outside 16 to 64 (null and 0 remove the key).
  bool SetKey(const void* key, size_t length) { return m_Key.Set(key, length); }
  // Requests dropped by the trailer check since Open, by cause (TrailerVerdict - 1).
  DWORD GetDroppedRequests(int cause) const {
    return m_dwDroppedRequests[cause].load(std::memory_order_relaxed);
  }
  // Paced datagrams that are due go to the system in batches of up to this many.
  static constexpr int kSendBatch = 32;
  // Requests taken from the request socket in one receive call at most.
  static constexpr int kRequestBatch = kMaxDatagramBatch;
  // How long a woken request thread lets the requests of a round gather before it takes them.
  static constexpr DWORD kRequestGatherMs = 1;

 protected:
  // Send thread.
  int PackBlock();
  int SendBlock(const void* block, int length, int syncPoint);
  // Stamps the sequence number, paces, and adds the packet to the batch; a repair is counted as
  // one once the system has taken it.
  void SendPaced(void* packet, int length, const CIpAddress& to, bool repair = false);
  // The batch's own buffer for the next datagram: a packet built there is not copied again.
  uint8_t* NextBatchBuffer() const;
  // The encoder's slot for the next data packet, once no batched datagram still needs it.
  uint8_t* NextDataSlot();
  // Hands the batch to the system; before every pacing sleep, wait, status packet and exit.
  void SendBatch();
  // Keyed streams, a full batch: the half before it, sealed meanwhile, goes to the system, and
  // the full one waits for its tags while the other half fills.
  void SwapBatchHalves();
  void SendDatagrams(_DATAGRAM* batch, int count);
  void Flush();
  // Starts a round and sends its status packet; returns the round's length, which only rounds
  // before it can have set.
  DWORD StartRound();
  virtual void SendStatus();
  DWORD GetRoundInterval();
  int SendRepairs(const kestrum::CRepairMap& repairs);

 private:
  CReliableMulticastSender(const CReliableMulticastSender&) = delete;
  CReliableMulticastSender& operator=(const CReliableMulticastSender&) = delete;

  static DWORD WINAPI SendThreadEntry(LPVOID self);
  static DWORD WINAPI RequestThreadEntry(LPVOID self);
  DWORD DrawStreamId();
  // Send thread: asks the request thread to fault the ring in ahead of the groups laid out.
  void AskForRingAhead();
  // Request thread: faults the ring in up to what the send thread asked for.
  void PopulateRingAhead();
  // Milliseconds from a performance-counter value to now.
  double MsSince(LONGLONG counter) const;
  // Request thread: whether a datagram is a request of this stream, read into `request`.
  bool IsStreamRequest(const uint8_t* datagram, int length, kestrum::_REQUEST_HEADER& request) const;
  // Request thread, m_csRepair held: the round rule and the merge of one request of the stream.
  void MergeRequest(const uint8_t* datagram, const kestrum::_REQUEST_HEADER& request,
                    const CIpAddress& from, DWORD now);
  // Send thread: waits for work (a fragment queued, Close) for at most `milliseconds`, spinning
  // first where that pays.
  void WaitForWork(DWORD milliseconds);
  // Sleeps for the pacing delay in short steps, so that Close never waits long for the thread.
  void PacingSleep(DWORD milliseconds);
  void WriteCloseReport();

  std::atomic<int> m_bRunning;
  HANDLE m_hSendThread;
  HANDLE m_hRequestThread;
  HANDLE m_hWorkEvent;
  HANDLE m_hSpaceEvent;
  // Manual reset, set by Close: no application thread stays blocked in SendFragment.
  HANDLE m_hCloseEvent;
  std::atomic<int> m_nCallers;
  // Bumped whenever the work event is signalled, so that a spinning send thread sees work
  // without a system call.
  std::atomic<uint32_t> m_dwWorkSignals{0};
  // Send thread: how long it spins before it blocks on the work event.
  kestrum::CSpinBudget m_WorkSpin;
  DWORD m_dwStreamId;
  WORD m_wSequence;
  WORD m_wMaxPayload;
  CNetworkEvent m_RequestEvent;
  CIpAddress m_DataAddress;
  CIpAddress m_StatusAddress;
  CUDPSocket m_DataSocket;
  CUDPSocket m_RequestSocket;
  CFECGroupEncoder m_Encoder;
  CSendQueue m_SendQueue;
  CRITICAL_SECTION m_csQueue;
  // The totals of the close report, in 64 bits: a fast stream sends 4 GiB in minutes.
  std::atomic<uint64_t> m_dwSentPackets;
  uint64_t m_dwPayloadCount;
  uint64_t m_dwFlushCount;
  uint64_t m_dwPayloadBytes;
  std::atomic<double> m_dSentBytes;
  CRITICAL_SECTION m_csRepair;
  kestrum::CRepairMap m_GrantedRepairs;
  kestrum::CRepairMap m_PendingRepairs;
  CRepairRoundManager m_RoundManager;
  // Who has answered the current round, and who has answered an earlier one late, since the
  // round began; both emptied with m_GrantedRepairs.
  kestrum::CRequestSourceSet m_RoundRequesters;
  kestrum::CRequestSourceSet m_LateRequesters;
  LONGLONG m_liLastSend;
  LONGLONG m_liFrequency;
  double m_dLastDuration;
  double m_dRateKbps;
  double m_dSleepDebt;
  int m_bFlushIdleGroups;
  float m_fRedundancy;

  // The send thread's copy of the pending repairs, swapped in under m_csRepair.
  kestrum::CRepairMap m_TakenRepairs;
  // k of the open stream, for the request thread, which never touches the encoder.
  int m_nGroupSize;
  // The previous stream's id, so that a reopened sender never repeats it.
  DWORD m_dwLastStreamId;
  // Written by the send thread only.
  std::atomic<DWORD> m_dwRepairRounds{0};
  std::atomic<DWORD> m_dwRepairPackets{0};
  // Send thread: whether, and at which tick, the stream's first full group and its parity
  // burst went out; the first repair round follows it.
  bool m_bFirstGroupSent;
  DWORD m_dwFirstGroupTick;
  // Send thread: datagrams paced and due but not yet handed to the system, each in its own
  // part of m_pBatchBuffer, whole or as the header before a payload left in the ring
  // (m_BatchPayload, else null; SendPaced says which). Two halves: m_nBatched datagrams fill the
  // one from m_nFilling; on a keyed stream with a sealer, the other holds m_nWaiting full-batch
  // datagrams whose tags are due by sealer number m_qwWaitingEnd. Both halves may point into
  // the ring.
  _DATAGRAM m_Batch[2 * kSendBatch];
  bool m_BatchRepair[2 * kSendBatch];
  const uint8_t* m_BatchPayload[2 * kSendBatch];
  int m_nBatched;
  int m_nFilling = 0;
  int m_nWaiting = 0;
  uint64_t m_qwWaitingEnd = 0;
  uint8_t* m_pBatchBuffer;
  // The ring faulted in ahead: bytes from its start the send thread asked for (its own copy,
  // and the one the request thread reads), and those the request thread has faulted in.
  HANDLE m_hPopulateEvent;
  size_t m_nRingAsked;
  std::atomic<size_t> m_nRingWanted{0};
  size_t m_nRingPopulated;

  // Authenticated streams: the key, the send thread's trailers and the request thread's checks
  // (both open only while a keyed stream is); kTrailerSize while keyed, else 0.
  kestrum::CStreamKey m_Key;
  kestrum::CTrailerWriter m_SendTrailer;
  // The send thread's tag maker beside it, open with m_SendTrailer where it could start.
  kestrum::CTrailerSealer m_Sealer;
  kestrum::CTrailerReader m_RequestTrailer;
  size_t m_nTrailerSize = 0;
  // Request thread: dropped requests by cause, and which causes it has traced this stream.
  std::atomic<DWORD> m_dwDroppedRequests[kestrum::kTrailerDropCauses] = {};
  bool m_bDropTraced[kestrum::kTrailerDropCauses] = {};
  // Request thread: one receive call's requests, each in its own kMaxRequestSize + 1 bytes of
  // m_pRequestBuffer.
  _DATAGRAM m_RequestBatch[kRequestBatch];
  uint8_t* m_pRequestBuffer;
};
