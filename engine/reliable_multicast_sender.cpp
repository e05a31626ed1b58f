#include "engine/reliable_multicast_sender.h"

#include <algorithm>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "engine/stream_limits.h"
#include "engine/wire_format.h"
#include "net/debug_trace.h"
#include "platform/crypto.h"
#include "platform/populate_memory.h"

using kestrum::CBlockWriter;

namespace {

// Pacing sleeps are cut into steps of this many ms so that Close is never held up for long.
constexpr DWORD kSleepStepMs = 50;
// Time a late send may win back. Without any, every datagram the thread sends late (a busy
// processor, a slow system call) is lost to the rate for good; the bound keeps an idle gap from
// turning into a burst.
constexpr double kMaxLatenessCreditMs = 2.0;
// The first repair round starts this long after the stream's first full group and its parity
// burst have gone out (when that is sooner than the first round interval): the shortest round
// the measured intervals allow, time enough for the burst to reach the receivers before the
// status packet asks them what they lack.
constexpr DWORD kFirstRoundDelayMs = 20;
// How far ahead of the groups laid out the ring is faulted in; asked for again when the stream
// has used half of it. Fresh pages cost their zeroing at the first write, and on some virtual
// machines much more, while the request thread is idle.
constexpr size_t kRingAheadBytes = size_t{4} << 20;

// unsigned long is 64 bits on some hosts: anything from 0xFFFFFFFF up waits without limit.
DWORD WaitLimit(unsigned long timeoutMs) {
  return timeoutMs >= 0xFFFFFFFFul ? INFINITE : static_cast<DWORD>(timeoutMs);
}

bool IsAddressText(const char* text) {
  return text != nullptr &&
         (inet_addr(text) != INADDR_NONE || strcmp(text, "255.255.255.255") == 0);
}

LONGLONG PerformanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

CReliableMulticastSender::CReliableMulticastSender()
    : m_bRunning(0),
      m_hSendThread(nullptr),
      m_hRequestThread(nullptr),
      m_hWorkEvent(nullptr),
      m_hSpaceEvent(nullptr),
      m_hCloseEvent(nullptr),
      m_nCallers(0),
      m_dwStreamId(0),
      m_wSequence(0),
      m_pBlock(nullptr),
      m_wMaxPayload(0),
      m_dwSentPackets(0),
      m_dwPayloadCount(0),
      m_dwFlushCount(0),
      m_dwPayloadBytes(0),
      m_dSentBytes(0),
      m_liLastSend(0),
      m_liFrequency(0),
      m_dLastDuration(0),
      m_dRateKbps(0),
      m_dSleepDebt(0),
      m_bFlushIdleGroups(0),
      m_fRedundancy(1.2f),
      m_nGroupSize(0),
      m_dwLastStreamId(0),
      m_bFirstGroupSent(false),
      m_dwFirstGroupTick(0),
      m_Batch(),
      m_BatchRepair(),
      m_nBatched(0),
      m_pBatchBuffer(nullptr),
      m_hPopulateEvent(nullptr),
      m_nRingAsked(0),
      m_nRingPopulated(0) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  m_liFrequency = frequency.QuadPart;
  InitializeCriticalSection(&m_csQueue);
  InitializeCriticalSection(&m_csRepair);
}

CReliableMulticastSender::~CReliableMulticastSender() {
  Close();
  DeleteCriticalSection(&m_csRepair);
  DeleteCriticalSection(&m_csQueue);
}

void CReliableMulticastSender::Release() { delete this; }

DWORD CReliableMulticastSender::DrawStreamId() {
  // All 32 bits from the system's random source, so that nobody can guess a stream from the
  // clock. 0 means "no stream", and a stream reopened must not look like the old one to its
  // receivers; 0 comes back when the source fails.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD id = 0;
    if (!FillRandom(&id, sizeof id)) return 0;
    if (id != 0 && id != m_dwLastStreamId) return id;
  }
  return 0;
}

int CReliableMulticastSender::Open(const char* localAddress, const char* destAddress,
                                   unsigned short port, float rateKbps, float bufferSeconds,
                                   int flushIdleGroups, int syncMode, float redundancy,
                                   unsigned short maxPayload, unsigned short groupSize) {
  // Open is for a closed sender; on an open one it fails and leaves it closed.
  if (m_hSendThread != nullptr || m_hRequestThread != nullptr || m_dwStreamId != 0) {
    Close();
    return 0;
  }
  // Arguments that would divide by zero, give no ring or wrap the burst count.
  if (!kestrum::SenderArgumentsValid(rateKbps, bufferSeconds, redundancy, maxPayload, groupSize))
    return 0;
  // Text that is no address parses as 255.255.255.255: never an interface, and as a destination
  // it would broadcast; only that very text means the broadcast address.
  if (!IsAddressText(localAddress) || !IsAddressText(destAddress) ||
      inet_addr(localAddress) == INADDR_NONE)
    return 0;

  m_dRateKbps = rateKbps;
  m_bFlushIdleGroups = flushIdleGroups;
  m_dLastDuration = 0;
  m_dSleepDebt = 0;
  m_fRedundancy = redundancy;
  m_nGroupSize = groupSize;

  m_dwStreamId = DrawStreamId();
  if (m_dwStreamId == 0) {
    Close();
    return 0;
  }
  m_dwLastStreamId = m_dwStreamId;
  m_wSequence = 0;

  m_dwSentPackets = 0;
  m_dwPayloadCount = 0;
  m_dwFlushCount = 0;
  m_dwPayloadBytes = 0;
  m_dSentBytes = 0;
  m_dwRepairRounds = 0;
  m_dwRepairPackets = 0;
  for (int i = 0; i < 3; ++i) {
    m_dwDroppedRequests[i] = 0;
    m_bDropTraced[i] = false;
  }
  m_nTrailerSize = 0;
  if (m_Key.IsSet()) {
    if (!m_SendTrailer.Open(m_Key) || !m_RequestTrailer.Open(m_Key, kRequestSources)) {
      Close();
      return 0;
    }
    m_nTrailerSize = kestrum::kTrailerSize;
  }

  const int blockSize = maxPayload + static_cast<int>(kestrum::kFragmentHeaderSize);
  const int groups = kestrum::RingGroupCountWithTrace(rateKbps, bufferSeconds, maxPayload, groupSize);
  m_wMaxPayload = maxPayload;
  m_pBlock = new (std::nothrow) uint8_t[blockSize];
  const size_t datagramSize = static_cast<size_t>(blockSize) + kestrum::kPacketHeaderSize + m_nTrailerSize;
  m_pBatchBuffer = new (std::nothrow) uint8_t[datagramSize * kSendBatch];
  m_nBatched = 0;
  if (m_pBlock == nullptr || m_pBatchBuffer == nullptr ||
      !m_Encoder.Create(m_dwStreamId, groups, groupSize, blockSize, syncMode) ||
      !m_SendQueue.Create(maxPayload, kSendQueueSlots) ||
      !m_RoundManager.Create(kRoundRecords) || !m_RoundRequesters.Create() ||
      !m_LateRequesters.Create() ||
      !m_GrantedRepairs.Create() ||
      !m_PendingRepairs.Create() || !m_TakenRepairs.Create()) {
    Close();
    return 0;
  }

  const CIpAddress local(localAddress, 0);
  if (!m_DataSocket.Create(local) ||
      !m_RequestSocket.Create(CIpAddress(localAddress, kestrum::RequestPort(port)))) {
    Close();
    return 0;
  }
  const int datagram = maxPayload + 13 + static_cast<int>(m_nTrailerSize);
  m_DataSocket.SetSendBufferSize(2 * (datagram > 12 ? datagram : 12));
  m_RequestSocket.SetRecvBufferSize(65536);

  m_DataAddress = CIpAddress(destAddress, kestrum::DataPort(port));
  m_StatusAddress = CIpAddress(destAddress, kestrum::StatusPort(port));
  if (m_DataAddress.IsBroadcastAddress()) {
    m_DataSocket.EnableBroadcast();
  } else if (m_DataAddress.IsMulticastAddress()) {
    m_DataSocket.JoinMulticastGroup(m_DataAddress, local);
  }

  if (!m_RequestEvent.Create()) {
    Close();
    return 0;
  }
  m_RequestEvent.Select(m_RequestSocket.GetHandle(), FD_READ);

  m_hWorkEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  m_hSpaceEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  m_hCloseEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_hPopulateEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  m_nRingAsked = 0;
  m_nRingWanted = 0;
  m_nRingPopulated = 0;
  if (m_hWorkEvent == nullptr || m_hSpaceEvent == nullptr || m_hCloseEvent == nullptr ||
      m_hPopulateEvent == nullptr) {
    Close();
    return 0;
  }

  m_bRunning = 1;
  m_hSendThread = CreateThread(nullptr, 0, SendThreadEntry, this, 0, nullptr);
  if (m_hSendThread != nullptr)
    m_hRequestThread = CreateThread(nullptr, 0, RequestThreadEntry, this, 0, nullptr);
  if (m_hSendThread == nullptr || m_hRequestThread == nullptr) {
    Close();
    return 0;
  }
  return 1;
}

void CReliableMulticastSender::Close() {
  m_bRunning = 0;
  // Callers blocked on a full queue return 0; none may still use the events or the queue below.
  if (m_hCloseEvent != nullptr) SetEvent(m_hCloseEvent);
  while (m_nCallers.load() != 0) Sleep(1);
  if (m_hSendThread != nullptr) {
    SetEvent(m_hWorkEvent);
    WaitForSingleObject(m_hSendThread, INFINITE);
    CloseHandle(m_hSendThread);
    m_hSendThread = nullptr;
  }
  if (m_hRequestThread != nullptr) {
    m_RequestEvent.Set();
    WaitForSingleObject(m_hRequestThread, INFINITE);
    CloseHandle(m_hRequestThread);
    m_hRequestThread = nullptr;
  }
  if (m_hWorkEvent != nullptr) CloseHandle(m_hWorkEvent);
  if (m_hSpaceEvent != nullptr) CloseHandle(m_hSpaceEvent);
  if (m_hCloseEvent != nullptr) CloseHandle(m_hCloseEvent);
  if (m_hPopulateEvent != nullptr) CloseHandle(m_hPopulateEvent);
  m_hWorkEvent = nullptr;
  m_hSpaceEvent = nullptr;
  m_hCloseEvent = nullptr;
  m_hPopulateEvent = nullptr;
  m_RequestEvent.Destroy();

  if (m_DataSocket.GetHandle() != INVALID_SOCKET) {
    if (m_DataAddress.IsBroadcastAddress()) {
      m_DataSocket.DisableBroadcast();
    } else if (m_DataAddress.IsMulticastAddress()) {
      m_DataSocket.LeaveMulticastGroup();
    }
  }
  m_DataSocket.Destroy();
  m_RequestSocket.Destroy();

  EnterCriticalSection(&m_csRepair);
  m_PendingRepairs.Destroy();
  m_GrantedRepairs.Destroy();
  m_RoundManager.Destroy();
  m_RoundRequesters.Destroy();
  m_LateRequesters.Destroy();
  LeaveCriticalSection(&m_csRepair);
  m_TakenRepairs.Destroy();
  m_Encoder.Destroy();
  EnterCriticalSection(&m_csQueue);
  m_SendQueue.Destroy();
  LeaveCriticalSection(&m_csQueue);
  delete[] m_pBlock;
  m_pBlock = nullptr;
  delete[] m_pBatchBuffer;
  m_pBatchBuffer = nullptr;
  m_SendTrailer.Close();
  m_RequestTrailer.Close();
  m_nBatched = 0;
  m_wMaxPayload = 0;

  if (m_dwPayloadBytes != 0 && m_dwSentPackets != 0 && m_dwPayloadCount != 0) WriteCloseReport();

  m_dSleepDebt = 0;
  m_dwStreamId = 0;
  m_dRateKbps = 0;
  m_dwSentPackets = 0;
  m_dwPayloadCount = 0;
  m_dwFlushCount = 0;
  m_dwPayloadBytes = 0;
  m_dSentBytes = 0;
}

void CReliableMulticastSender::WriteCloseReport() {
  // Ratios in 64 bits, so that large counts do not overflow; the texts print 32-bit values.
  const DWORD sent = m_dwSentPackets;
  const double sentBytes = m_dSentBytes;
  const uint64_t payloadBytes = m_dwPayloadBytes;
  DebugTrace("*** Flush Count: %d, Payload Count: %d, Total Count: %d ***",
             static_cast<int>(m_dwFlushCount), static_cast<int>(m_dwPayloadCount),
             static_cast<int>(sent));
  DebugTrace("*** Flush Ratio: %d%%, Payload Ratio: %d%% ***\n",
             static_cast<int>(uint64_t{m_dwFlushCount} * 100 / sent),
             static_cast<int>(uint64_t{m_dwPayloadCount} * 100 / sent));
  DebugTrace("*** Payload Bytes: %d, Total Sent Bytes: %d, Ratio: %d%% ***\n",
             static_cast<int>(m_dwPayloadBytes),
             static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(sentBytes))),
             static_cast<int>(static_cast<double>(payloadBytes) * 100 / sentBytes));
  DebugTrace("*** Average Payload Size: %d ***\n",
             static_cast<int>(m_dwPayloadBytes / m_dwPayloadCount));
}

int CReliableMulticastSender::SendFragment(const void* data, unsigned short length,
                                           unsigned long timeoutMs, int first, int last,
                                           int syncPoint) {
  // Counted before running is read: Close, which clears running first, then waits for the count.
  struct CallerScope {
    std::atomic<int>& count;
    explicit CallerScope(std::atomic<int>& c) : count(c) { ++count; }
    ~CallerScope() { --count; }
  } scope(m_nCallers);
  if (!m_bRunning || length > m_wMaxPayload) return 0;

  EnterCriticalSection(&m_csQueue);
  const bool full = m_SendQueue.GetFreeCount() == 0;
  LeaveCriticalSection(&m_csQueue);
  if (full) {
    const HANDLE waits[2] = {m_hCloseEvent, m_hSpaceEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, WaitLimit(timeoutMs)) != WAIT_OBJECT_0 + 1) return 0;
    if (!m_bRunning) return 0;
  }

  EnterCriticalSection(&m_csQueue);
  const bool wasEmpty = m_SendQueue.GetQueuedCount() == 0;
  const int pushed = m_SendQueue.Push(data, length, first & 1, last & 1, syncPoint ? 1 : 0);
  if (pushed) {
    if (wasEmpty) SetEvent(m_hWorkEvent);
    if (m_SendQueue.GetFreeCount() == 0) ResetEvent(m_hSpaceEvent);
  }
  LeaveCriticalSection(&m_csQueue);
  return pushed ? 1 : 0;
}

int CReliableMulticastSender::SendFrame(const void* data, unsigned long length,
                                        unsigned long timeoutMs, int syncPoint) {
  if (length == 0) return 1;
  const unsigned long maxPayload = m_wMaxPayload;
  if (!m_bRunning || maxPayload == 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (unsigned long offset = 0; offset < length;) {
    const unsigned long chunk = length - offset < maxPayload ? length - offset : maxPayload;
    const int first = offset == 0;
    const int last = offset + chunk == length;
    if (!SendFragment(bytes + offset, static_cast<unsigned short>(chunk), timeoutMs, first, last,
                      first && syncPoint ? 1 : 0))
      return 0;
    offset += chunk;
  }
  return 1;
}

unsigned long CReliableMulticastSender::GetSentPacketCount() {
  return m_dwSentPackets.load(std::memory_order_acquire);
}

double CReliableMulticastSender::GetSentBytes() { return m_dSentBytes; }

DWORD WINAPI CReliableMulticastSender::SendThreadEntry(LPVOID self) {
  return static_cast<CReliableMulticastSender*>(self)->SendThreadProc();
}

DWORD WINAPI CReliableMulticastSender::RequestThreadEntry(LPVOID self) {
  return static_cast<CReliableMulticastSender*>(self)->RequestThreadProc();
}

DWORD CReliableMulticastSender::SendThreadProc() {
  DWORD roundStart = GetTickCount();
  DWORD lastActivity = roundStart;
  DWORD roundInterval = GetRoundInterval();
  // Rounds stay the only source of requests, but the first need not wait the full interval
  // with nothing measured yet: a group lost in a burst at the start is asked for at once, and
  // the answer's round trip sets the intervals of the rounds that follow.
  bool firstRound = true;
  m_bFirstGroupSent = false;
  const DWORD flushInterval = 500u / static_cast<DWORD>(m_Encoder.GetK());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);

  while (m_bRunning) {
    const DWORD now = GetTickCount();

    EnterCriticalSection(&m_csRepair);
    const bool repairs = !m_PendingRepairs.Empty();
    if (repairs) m_PendingRepairs.Swap(m_TakenRepairs);
    LeaveCriticalSection(&m_csRepair);
    if (repairs) {
      SendRepairs(m_TakenRepairs);
      m_TakenRepairs.Clear();
      lastActivity = GetTickCount();
      continue;
    }

    if (firstRound && m_bFirstGroupSent) {
      const DWORD due = m_dwFirstGroupTick - roundStart + kFirstRoundDelayMs;
      if (due < roundInterval) roundInterval = due;
    }
    if (now - roundStart >= roundInterval) {
      firstRound = false;
      roundInterval = StartRound();
      roundStart = GetTickCount();
      continue;
    }

    EnterCriticalSection(&m_csQueue);
    const bool queued = m_SendQueue.GetQueuedCount() != 0;
    LeaveCriticalSection(&m_csQueue);
    if (queued) {
      PackBlock();
      lastActivity = GetTickCount();
      continue;
    }

    if (now - lastActivity >= flushInterval) {
      Flush();
      lastActivity = GetTickCount();
      continue;
    }

    // Nothing more is due now: what is batched goes before the thread waits.
    if (m_nBatched != 0) {
      SendBatch();
      continue;
    }
    const DWORD untilFlush = flushInterval - (now - lastActivity);
    const DWORD untilRound = roundInterval - (now - roundStart);
    WaitForSingleObject(m_hWorkEvent, untilFlush < untilRound ? untilFlush : untilRound);
  }
  SendBatch();
  return 0;
}

DWORD CReliableMulticastSender::GetQueuedFragments() {
  EnterCriticalSection(&m_csQueue);
  const int queued = m_SendQueue.GetQueuedCount();
  LeaveCriticalSection(&m_csQueue);
  return static_cast<DWORD>(queued);
}

int CReliableMulticastSender::PackBlock() {
  EnterCriticalSection(&m_csQueue);
  CBlockWriter writer(m_pBlock, static_cast<size_t>(m_Encoder.GetBlockSize()));
  int sync = 0;
  for (int length; (length = m_SendQueue.PeekLength()) >= 0 && writer.Fits(static_cast<size_t>(length));) {
    int first = 0, last = 0, syncPoint = 0;
    m_SendQueue.Pop(writer.NextData(), length, first, last, syncPoint);
    writer.Commit(static_cast<unsigned>(length), first, last);
    if (syncPoint) sync = 1;
    m_dwPayloadCount += 1;
    m_dwPayloadBytes += static_cast<DWORD>(length);
    if (writer.Room() == 0) break;
  }
  if (writer.Empty()) {
    LeaveCriticalSection(&m_csQueue);
    return 0;
  }
  const size_t used = writer.Finish();
  SetEvent(m_hSpaceEvent);
  LeaveCriticalSection(&m_csQueue);
  return SendBlock(m_pBlock, static_cast<int>(used), sync);
}

int CReliableMulticastSender::SendBlock(const void* block, int length, int syncPoint) {
  unsigned char* packet = nullptr;
  int packetLength = 0;
  if (!m_Encoder.AddData(block, length, syncPoint, &packet, &packetLength)) return 1;
  AskForRingAhead();
  // The header fields are read before sending: the packet is not touched by the send.
  const int k = m_Encoder.GetK();
  const int index = kestrum::PacketIndex(packet);
  const uint16_t groupId = kestrum::PacketGroupId(packet);
  SendPaced(packet, packetLength, m_DataAddress);
  if (index + 1 >= k) {
    const int count = kestrum::ParityBurstCount(k, m_fRedundancy);
    for (int i = 0; i < count && m_bRunning; ++i) {
      if (!m_Encoder.GetNextParityPacket(groupId, &packet, &packetLength)) break;
      SendPaced(packet, packetLength, m_DataAddress);
    }
    if (!m_bFirstGroupSent) {
      m_dwFirstGroupTick = GetTickCount();
      m_bFirstGroupSent = true;
    }
  }
  return 1;
}

void CReliableMulticastSender::AskForRingAhead() {
  const size_t ring = m_Encoder.GetRingSize();
  const size_t laidOut = m_Encoder.GetRingBytesLaidOut();
  if (m_nRingAsked >= ring || laidOut + kRingAheadBytes / 2 < m_nRingAsked) return;
  m_nRingAsked = std::min(ring, laidOut + kRingAheadBytes);
  m_nRingWanted.store(m_nRingAsked, std::memory_order_release);
  SetEvent(m_hPopulateEvent);
}

void CReliableMulticastSender::PopulateRingAhead() {
  const size_t wanted = m_nRingWanted.load(std::memory_order_acquire);
  if (wanted <= m_nRingPopulated) return;
  // The ring and its size are fixed while the threads run.
  PopulateMemory(m_Encoder.GetRing() + m_nRingPopulated, wanted - m_nRingPopulated);
  m_nRingPopulated = wanted;
}

void CReliableMulticastSender::Flush() {
  if (!m_bFlushIdleGroups || m_Encoder.IsCurrentGroupFull()) return;
  m_dwFlushCount += 1;
  SendBlock(kestrum::kFlushBlock, static_cast<int>(kestrum::kFlushBlockSize), 0);
}

void CReliableMulticastSender::PacingSleep(DWORD milliseconds) {
  // Less than a whole millisecond owed: yielding would cost a system call per datagram and pay
  // nothing, so the debt simply carries on to the next datagram.
  if (milliseconds == 0) return;
  while (milliseconds > 0 && m_bRunning) {
    const DWORD step = milliseconds < kSleepStepMs ? milliseconds : kSleepStepMs;
    Sleep(step);
    milliseconds -= step;
  }
}

void CReliableMulticastSender::SendPaced(void* packet, int length, const CIpAddress& to, bool repair) {
  if (m_dLastDuration != 0) {
    const double elapsed =
        static_cast<double>(PerformanceCounter() - m_liLastSend) * 1000.0 / m_liFrequency;
    if (elapsed < m_dLastDuration) {
      m_dSleepDebt += m_dLastDuration - elapsed;
      // Whole milliseconds are slept off, less one for the oversleep; less than that owed
      // carries on to the next datagram, which joins the batch (sent late, never early).
      const double ms = trunc(m_dSleepDebt) - 1.0;
      if (ms >= 1.0) {
        // The batched datagrams were due before this sleep: they go first.
        SendBatch();
        m_liLastSend = PerformanceCounter();
        PacingSleep(ms >= 4294967294.0 ? 4294967294u : static_cast<DWORD>(ms));
        m_dSleepDebt -=
            static_cast<double>(PerformanceCounter() - m_liLastSend) * 1000.0 / m_liFrequency;
      }
    } else if (m_dSleepDebt > -kMaxLatenessCreditMs) {
      m_dSleepDebt = std::max(m_dSleepDebt - (elapsed - m_dLastDuration), -kMaxLatenessCreditMs);
    }
  }
  m_liLastSend = PerformanceCounter();
  m_dLastDuration = (length + static_cast<double>(m_nTrailerSize)) * 8.0 * 1000.0 / (m_dRateKbps * 1024.0);

  // Due now: into the batch, as a copy stamped with its sequence number (and sealed).
  const size_t slot =
      static_cast<size_t>(m_Encoder.GetBlockSize()) + kestrum::kPacketHeaderSize + m_nTrailerSize;
  _DATAGRAM& datagram = m_Batch[m_nBatched];
  datagram.buf = reinterpret_cast<char*>(m_pBatchBuffer + slot * static_cast<size_t>(m_nBatched));
  datagram.len = static_cast<unsigned long>(length);
  datagram.address = to;
  memcpy(datagram.buf, packet, static_cast<size_t>(length));
  m_BatchRepair[m_nBatched] = repair;
  kestrum::SetPacketSequence(datagram.buf, m_wSequence);
  m_wSequence = static_cast<WORD>(m_wSequence + 1);
  if (m_SendTrailer.IsOpen()) {
    // A datagram the MAC failed for goes out with a trailer no receiver accepts: as lost.
    const size_t sealed = m_SendTrailer.Seal(reinterpret_cast<uint8_t*>(datagram.buf),
                                             static_cast<size_t>(length), to.GetPort());
    datagram.len = static_cast<unsigned long>(sealed != 0 ? sealed : length + m_nTrailerSize);
  }
  if (++m_nBatched == kSendBatch) SendBatch();
}

void CReliableMulticastSender::SendBatch() {
  // Repairs count once handed to the system, so that the count never runs ahead of the wire.
  DWORD repairs = 0;
  for (int i = 0; i < m_nBatched; ++i) repairs += m_BatchRepair[i] ? 1 : 0;
  if (repairs != 0) {
    m_dwRepairPackets.store(m_dwRepairPackets.load(std::memory_order_relaxed) + repairs,
                            std::memory_order_relaxed);
  }
  int done = 0;
  while (done < m_nBatched) {
    const int sent = SendDatagramBatch(m_DataSocket.GetHandle(), m_Batch + done, m_nBatched - done);
    if (sent == SOCKET_ERROR) {
      ++done;  // a failed send is not counted, as for a single datagram
      continue;
    }
    double bytes = 0;
    for (int i = done; i < done + sent; ++i) bytes += m_Batch[i].len;
    // Bytes first: a reader that sees the new count sees its bytes too.
    m_dSentBytes.store(m_dSentBytes.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_relaxed);
    m_dwSentPackets.store(m_dwSentPackets.load(std::memory_order_relaxed) + static_cast<DWORD>(sent),
                          std::memory_order_release);
    done += sent;
  }
  m_nBatched = 0;
}
