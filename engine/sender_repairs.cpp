// The sender's repair rounds: round start with the status packet, the request thread that merges
// requests, and the sending of the granted repairs.
#include "engine/reliable_multicast_sender.h"
#include "engine/wire_format.h"
#include "net/debug_trace.h"

DWORD CReliableMulticastSender::GetRoundInterval() {
  EnterCriticalSection(&m_csRepair);
  const DWORD interval = CRepairRoundManager::RoundIntervalFor(m_RoundManager.GetAverage());
  LeaveCriticalSection(&m_csRepair);
  return interval;
}

DWORD CReliableMulticastSender::StartRound() {
  EnterCriticalSection(&m_csRepair);
  m_RoundManager.NewRound();
  m_GrantedRepairs.Clear();
  m_RoundRequesters.Clear();
  m_LateRequesters.Clear();
  // Taken before the status packet goes out: a quick answer to it must not shorten its own round.
  const DWORD interval = CRepairRoundManager::RoundIntervalFor(m_RoundManager.GetAverage());
  LeaveCriticalSection(&m_csRepair);
  m_dwRepairRounds.store(m_dwRepairRounds.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  SendStatus();
  return interval;
}

void CReliableMulticastSender::SendStatus() {
  // The status packet names the next group: every datagram before it goes first.
  SendBatch();
  kestrum::_STATUS_PACKET status;
  status.streamId = m_dwStreamId;
  status.nextGroupId =
      static_cast<uint16_t>(m_Encoder.GetCurrentGroupId() + (m_Encoder.IsCurrentGroupFull() ? 1 : 0));
  EnterCriticalSection(&m_csRepair);
  status.roundId = m_RoundManager.GetRound();
  status.sendTime = GetTickCount();
  m_RoundManager.StampRound(status.sendTime);
  LeaveCriticalSection(&m_csRepair);

  uint8_t packet[kestrum::kStatusPacketSize + kestrum::kTrailerSize];
  size_t length = kestrum::WriteStatusPacket(packet, status);
  if (m_SendTrailer.IsOpen()) {
    length = m_SendTrailer.Seal(packet, length, m_StatusAddress.GetPort());
    if (length == 0) return;
  }
  unsigned long sent = 0;
  m_DataSocket.Send(packet, static_cast<unsigned long>(length), sent, m_StatusAddress);
}

int CReliableMulticastSender::SendRepairs(const kestrum::CRepairMap& repairs) {
  repairs.ForEach([this](uint16_t groupId, uint8_t count) {
    for (int i = 0; i < count && m_bRunning; ++i) {
      unsigned char* packet = nullptr;
      int length = 0;
      if (m_Encoder.GetNextParityPacket(groupId, &packet, &length, NextBatchBuffer()) ||
          m_Encoder.GetRandomPacket(groupId, &packet, &length, NextBatchBuffer())) {
        SendPaced(packet, length, m_DataAddress, true);
      }
    }
    return m_bRunning != 0;
  });
  return m_bRunning;
}

DWORD CReliableMulticastSender::RequestThreadProc() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  // Requests first: the lowest signalled index wins.
  const HANDLE waits[2] = {m_RequestEvent.GetHandle(), m_hPopulateEvent};
  while (m_bRunning) {
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (!m_bRunning) break;
    if (waited == WAIT_OBJECT_0 + 1) {
      PopulateRingAhead();
      continue;
    }
    if (waited != WAIT_OBJECT_0) break;
    // Reset before the receive calls, which re-enable the recording: what they leave queued,
    // or what comes after them, signals the event again.
    m_RequestEvent.Reset();
    // A round's answers come together: they are let gather for a moment, so that one wake
    // takes many of them instead of one. A round trip may read up to that moment longer.
    Sleep(kRequestGatherMs);
    while (m_bRunning) {
      const int count =
          ReceiveDatagramBatch(m_RequestSocket.GetHandle(), m_RequestBatch, kRequestBatch);
      if (count <= 0) break;
      HandleRequestBatch(m_RequestBatch, count);
      if (count < kRequestBatch) break;
    }
  }
  return 0;
}

bool CReliableMulticastSender::IsStreamRequest(const uint8_t* datagram, int length,
                                               kestrum::_REQUEST_HEADER& request) const {
  return length >= 0 &&
         kestrum::ReadRepairRequest(datagram, static_cast<size_t>(length), request) &&
         request.streamId == m_dwStreamId;
}

void CReliableMulticastSender::HandleRequestBatch(const _DATAGRAM* datagrams, int count) {
  // A batch is one moment: its requests were all queued when it was taken.
  const DWORD now = GetTickCount();
  bool locked = false;
  for (int i = 0; i < count; ++i) {
    kestrum::_REQUEST_HEADER request;
    const uint8_t* datagram = reinterpret_cast<const uint8_t*>(datagrams[i].buf);
    // A datagram longer than the buffer came cut: never a request.
    if (datagrams[i].error != 0) continue;
    int length = static_cast<int>(datagrams[i].bytes);
    const CIpAddress from(datagrams[i].address);
    if (m_RequestTrailer.IsOpen()) {
      // Before anything else looks at it.
      size_t body = 0;
      const kestrum::TrailerVerdict verdict = m_RequestTrailer.Check(
          datagram, static_cast<size_t>(length), kestrum::RequestPort(m_DataAddress.GetPort()),
          from, &body);
      if (verdict != kestrum::TrailerVerdict::kAccepted) {
        NoteDroppedRequest(static_cast<int>(verdict) - 1);
        continue;
      }
      length = static_cast<int>(body);
    }
    if (!IsStreamRequest(datagram, length, request)) continue;
    if (!locked) {
      EnterCriticalSection(&m_csRepair);
      locked = true;
    }
    MergeRequest(datagram, request, from, now);
  }
  if (locked) LeaveCriticalSection(&m_csRepair);
}

void CReliableMulticastSender::NoteDroppedRequest(int cause) {
  m_dwDroppedRequests[cause].store(m_dwDroppedRequests[cause].load(std::memory_order_relaxed) + 1,
                                   std::memory_order_relaxed);
  if (m_bDropTraced[cause]) return;
  m_bDropTraced[cause] = true;
  DebugTrace("%s\n", kestrum::TrailerDropText(static_cast<kestrum::TrailerVerdict>(cause + 1)));
}

void CReliableMulticastSender::HandleRequestDatagram(const uint8_t* datagram, int length,
                                                     const CIpAddress& from) {
  kestrum::_REQUEST_HEADER request;
  if (!IsStreamRequest(datagram, length, request)) return;
  EnterCriticalSection(&m_csRepair);
  MergeRequest(datagram, request, from, GetTickCount());
  LeaveCriticalSection(&m_csRepair);
}

void CReliableMulticastSender::MergeRequest(const uint8_t* datagram,
                                            const kestrum::_REQUEST_HEADER& request,
                                            const CIpAddress& from, DWORD now) {
  // Only an answer to a status packet of ours counts, and each source once a round: a
  // stranger can neither choose the round length nor make the merge work without end. A late
  // answer to an earlier round is counted apart, so that it does not use up the same
  // receiver's answer to this one, which may be close behind it.
  const bool current = request.roundId == m_RoundManager.GetRound();
  kestrum::CRequestSourceSet& answered = current ? m_RoundRequesters : m_LateRequesters;
  if (!m_RoundManager.IsStamped(request.roundId, request.sendTime) ||
      !answered.Insert(static_cast<uint32_t>(from.GetIpAddress()), from.GetPort()))
    return;
  m_RoundManager.AddSample(request.roundId, now - request.sendTime);
  if (!current) return;
  for (int i = 0; i < request.entryCount; ++i) {
    const kestrum::_REQUEST_ENTRY entry = kestrum::ReadRequestEntry(datagram, i);
    // No group lacks more than k packets; a larger claim is held at k.
    const uint8_t needed =
        entry.needed > m_nGroupSize ? static_cast<uint8_t>(m_nGroupSize) : entry.needed;
    kestrum::MergeRepairEntry(m_GrantedRepairs, m_PendingRepairs, entry.groupId, needed,
                              m_fRedundancy);
  }
}
