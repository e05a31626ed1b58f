#include "engine/reliable_multicast_sender.h"

#include <algorithm>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "engine/stream_destination.h"
#include "engine/sender_close_report.h"
#include "engine/stream_limits.h"
#include "engine/wire_format.h"
#include "net/debug_trace.h"
#include "platform/crypto.h"
#include "platform/populate_memory.h"
#include "platform/wait_without_spin.h"

using kestrum::CBlockWriter;

namespace {

// The data socket's send buffer holds this many of the stream's largest datagrams.
constexpr int kSendBufferDatagrams = 2;
// Room for some 45 of the largest repair requests that arrive while the request thread is busy.
constexpr int kRequestReceiveBufferBytes = 65536;
// An idle sender flushes its current group every kIdleGroupMs / k ms: one group in about this
// long, whatever k.
constexpr DWORD kIdleGroupMs = 500;

// Pacing: a datagram occupies its bits at the rate limit (1 kbit = 1024 bits). Whole
// milliseconds owed are slept off, less kOversleepMs for the oversleep of the system's sleep,
// once at least kShortestSleepMs is left to sleep; less than that carries on to the next
// datagram, which joins the batch (sent late, never early), since yielding for it would cost a
// system call per datagram and pay nothing.
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerKbit = 1024.0;
constexpr double kMsPerSecond = 1000.0;
constexpr double kOversleepMs = 1.0;
constexpr double kShortestSleepMs = 1.0;
// INFINITE would never end.
constexpr double kLongestSleepMs = static_cast<double>(INFINITE - 1);
// Pacing sleeps are cut into steps of this many ms so that Close is never held up for long.
constexpr DWORD kSleepStepMs = 50;
// Time a late send may win back. Without any, every datagram the thread sends late (a busy
// processor, a slow system call, an application that was held up) is lost to the rate for good,
// and a stream offered near its limit stays that far behind for as long as it takes the small
// spare rate to win it back. The bound keeps an idle gap from turning into a long burst: the
// receivers' socket buffers hold 20 ms of the rate, this is well inside that, and well beyond
// the time a parity burst takes at the limit (1.5 ms for a group of 64 at 100 Mbit/s).
constexpr double kMaxLatenessCreditMs = 8.0;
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

LONGLONG PerformanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double DatagramDurationMs(int bytes, double rateKbps) {
  return bytes * kBitsPerByte * kMsPerSecond / (rateKbps * kBitsPerKbit);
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
      m_BatchPayload(),
      m_nBatched(0),
      m_pBatchBuffer(nullptr),
      m_hPopulateEvent(nullptr),
      m_nRingAsked(0),
      m_nRingPopulated(0),
      m_pRequestBuffer(nullptr) {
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
  // 255.255.255.255 is never an interface.
  if (!kestrum::IsAddressText(localAddress) || !kestrum::IsAddressText(destAddress) ||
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
  for (int i = 0; i < kestrum::kTrailerDropCauses; ++i) {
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
    // Without its helper thread the send thread makes every tag itself, at half the speed.
    m_Sealer.Open(m_Key);
  }

  const int blockSize = maxPayload + static_cast<int>(kestrum::kFragmentHeaderSize);
  const int groups = kestrum::RingGroupCountWithTrace(rateKbps, bufferSeconds, maxPayload, groupSize);
  m_wMaxPayload = maxPayload;
  const size_t datagramSize =
      static_cast<size_t>(blockSize) + kestrum::kPacketHeaderSize + m_nTrailerSize;
  m_pBatchBuffer = new (std::nothrow) uint8_t[datagramSize * 2 * kSendBatch];
  m_nBatched = 0;
  m_nFilling = 0;
  m_nWaiting = 0;
  // One byte more than the largest request, so that a longer datagram, even where the platform
  // truncates instead of failing the receive, never passes the length check.
  const size_t requestRoom = kestrum::kMaxRequestSize + 1 + m_nTrailerSize;
  m_pRequestBuffer = new (std::nothrow) uint8_t[requestRoom * kRequestBatch];
  if (m_pRequestBuffer != nullptr) {
    for (int i = 0; i < kRequestBatch; ++i) {
      m_RequestBatch[i].buf = reinterpret_cast<char*>(m_pRequestBuffer + requestRoom * i);
      m_RequestBatch[i].len = static_cast<unsigned long>(requestRoom);
    }
  }
  if (m_pBatchBuffer == nullptr || m_pRequestBuffer == nullptr ||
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
  m_DataSocket.SetSendBufferSize(kSendBufferDatagrams * static_cast<int>(datagramSize));
  m_RequestSocket.SetRecvBufferSize(kRequestReceiveBufferBytes);

  m_DataAddress = CIpAddress(destAddress, kestrum::DataPort(port));
  m_StatusAddress = CIpAddress(destAddress, kestrum::StatusPort(port));
  kestrum::JoinDestination(m_DataSocket, m_DataAddress, local);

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
    m_dwWorkSignals.fetch_add(1, std::memory_order_release);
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

  kestrum::LeaveDestination(m_DataSocket, m_DataAddress);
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
  delete[] m_pBatchBuffer;
  m_pBatchBuffer = nullptr;
  m_Sealer.Close();
  m_SendTrailer.Close();
  m_RequestTrailer.Close();
  m_nBatched = 0;
  m_nFilling = 0;
  m_nWaiting = 0;
  delete[] m_pRequestBuffer;
  m_pRequestBuffer = nullptr;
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
  kestrum::WriteSenderCloseReport({m_dwFlushCount, m_dwPayloadCount, m_dwSentPackets.load(),
                                   m_dwPayloadBytes, m_dSentBytes.load()});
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

  // Events are signalled after the queue lock is left: a thread woken by one would otherwise
  // find the lock still held by its waker, inside the system call that woke it, and sleep again.
  // So a wait may end on a signal whose room another caller took meanwhile: the loop looks again.
  const DWORD limit = WaitLimit(timeoutMs);
  DWORD start = 0;  // read once the queue is first found full
  bool waiting = false;
  const HANDLE waits[2] = {m_hCloseEvent, m_hSpaceEvent};
  EnterCriticalSection(&m_csQueue);
  while (m_SendQueue.GetFreeCount() == 0) {
    LeaveCriticalSection(&m_csQueue);
    if (!waiting) start = GetTickCount();
    waiting = true;
    const DWORD waited = GetTickCount() - start;
    const DWORD left = limit == INFINITE ? INFINITE : waited >= limit ? 0 : limit - waited;
    // The queue holds more sending than a wake-up takes: the room need not be watched for.
    if (WaitForMultipleObjectsWithoutSpin(2, waits, FALSE, left) != WAIT_OBJECT_0 + 1) return 0;
    if (!m_bRunning) return 0;
    EnterCriticalSection(&m_csQueue);
  }
  const bool wasEmpty = m_SendQueue.GetQueuedCount() == 0;
  const int pushed = m_SendQueue.Push(data, length, first & 1, last & 1, syncPoint ? 1 : 0);
  if (pushed && m_SendQueue.GetFreeCount() == 0) ResetEvent(m_hSpaceEvent);
  LeaveCriticalSection(&m_csQueue);
  if (pushed && wasEmpty) {
    m_dwWorkSignals.fetch_add(1, std::memory_order_release);
    SetEvent(m_hWorkEvent);
  }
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
  return static_cast<unsigned long>(m_dwSentPackets.load(std::memory_order_acquire));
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
  const DWORD flushInterval = kIdleGroupMs / static_cast<DWORD>(m_Encoder.GetK());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  m_WorkSpin.SetLongest(kestrum::LongestSpinTicks());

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
    if (m_nBatched + m_nWaiting != 0) {
      SendBatch();
      continue;
    }
    const DWORD untilFlush = flushInterval - (now - lastActivity);
    const DWORD untilRound = roundInterval - (now - roundStart);
    WaitForWork(untilFlush < untilRound ? untilFlush : untilRound);
  }
  SendBatch();
  return 0;
}

void CReliableMulticastSender::WaitForWork(DWORD milliseconds) {
  const LONGLONG start = PerformanceCounter();
  const LONGLONG spin = m_WorkSpin.Limit(static_cast<LONGLONG>(milliseconds) * m_liFrequency / 1000);
  if (spin > 0) {
    const uint32_t seen = m_dwWorkSignals.load(std::memory_order_acquire);
    while (m_dwWorkSignals.load(std::memory_order_acquire) == seen &&
           PerformanceCounter() - start < spin) {
      SwitchToThread();
    }
  }
  // Takes the signal the spin saw, or blocks for the rest of the time: this spin is the only one.
  const DWORD spunMs = static_cast<DWORD>((PerformanceCounter() - start) * 1000 / m_liFrequency);
  const DWORD wait = spunMs < milliseconds ? milliseconds - spunMs : 0;
  const DWORD result = WaitForMultipleObjectsWithoutSpin(1, &m_hWorkEvent, FALSE, wait);
  if (result == WAIT_OBJECT_0) {
    m_WorkSpin.Ended(PerformanceCounter() - start);
  } else {
    m_WorkSpin.TimedOut();
  }
}

DWORD CReliableMulticastSender::GetQueuedFragments() {
  EnterCriticalSection(&m_csQueue);
  const int queued = m_SendQueue.GetQueuedCount();
  LeaveCriticalSection(&m_csQueue);
  return static_cast<DWORD>(queued);
}

uint8_t* CReliableMulticastSender::NextDataSlot() {
  uint8_t* slot = m_Encoder.GetNextDataSlot();
  // A batched datagram still to go may be this slot's earlier packet: a small ring, or a
  // repair of the oldest group just before the ring reuses it. It goes, its tag made, before
  // the slot is written: a tag made later would cover the slot's new bytes, and the datagram
  // would carry them.
  const int waiting = kSendBatch - m_nFilling;
  for (int i = 0; i < 2 * kSendBatch; ++i) {
    const bool batched = (i >= m_nFilling && i < m_nFilling + m_nBatched) ||
                         (i >= waiting && i < waiting + m_nWaiting);
    if (batched && m_BatchPayload[i] == slot) {
      SendBatch();
      break;
    }
  }
  return slot;
}

int CReliableMulticastSender::PackBlock() {
  // The block is built where the encoder keeps it, in its ring slot.
  uint8_t* block = NextDataSlot();
  EnterCriticalSection(&m_csQueue);
  CBlockWriter writer(block, static_cast<size_t>(m_Encoder.GetBlockSize()));
  int sync = 0;
  for (int length; (length = m_SendQueue.PeekLength()) >= 0 && writer.Fits(static_cast<size_t>(length));) {
    int first = 0, last = 0, syncPoint = 0;
    m_SendQueue.Pop(writer.NextData(), length, first, last, syncPoint);
    writer.Commit(static_cast<unsigned>(length), first, last);
    if (syncPoint) sync = 1;
    m_dwPayloadCount += 1;
    m_dwPayloadBytes += length;
    if (writer.Room() == 0) break;
  }
  if (writer.Empty()) {
    LeaveCriticalSection(&m_csQueue);
    return 0;
  }
  const size_t used = writer.Finish();
  LeaveCriticalSection(&m_csQueue);
  SetEvent(m_hSpaceEvent);  // outside the lock, as SendFragment explains
  return SendBlock(block, static_cast<int>(used), sync);
}

int CReliableMulticastSender::SendBlock(const void* block, int length, int syncPoint) {
  unsigned char* packet = nullptr;
  int packetLength = 0;
  NextDataSlot();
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
      if (!m_Encoder.GetNextParityPacket(groupId, &packet, &packetLength, NextBatchBuffer())) break;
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

double CReliableMulticastSender::MsSince(LONGLONG counter) const {
  return static_cast<double>(PerformanceCounter() - counter) * kMsPerSecond / m_liFrequency;
}

void CReliableMulticastSender::PacingSleep(DWORD milliseconds) {
  while (milliseconds > 0 && m_bRunning) {
    const DWORD step = milliseconds < kSleepStepMs ? milliseconds : kSleepStepMs;
    Sleep(step);
    milliseconds -= step;
  }
}

void CReliableMulticastSender::SendPaced(void* packet, int length, const CIpAddress& to, bool repair) {
  if (m_dLastDuration != 0) {
    const double elapsed = MsSince(m_liLastSend);
    if (elapsed < m_dLastDuration) {
      m_dSleepDebt += m_dLastDuration - elapsed;
      const double ms = trunc(m_dSleepDebt) - kOversleepMs;
      if (ms >= kShortestSleepMs) {
        // The batched datagrams were due before this sleep: they go first. The time they take
        // to send pays the debt as sleeping does; left out, it would be lost to the rate at
        // every sleep, and a sender near its limit would fall behind its application for good.
        const LONGLONG start = PerformanceCounter();
        SendBatch();
        const double left = trunc(m_dSleepDebt - MsSince(start)) - kOversleepMs;
        if (left >= kShortestSleepMs) PacingSleep(static_cast<DWORD>(std::min(left, kLongestSleepMs)));
        m_dSleepDebt -= MsSince(start);
      }
    } else if (m_dSleepDebt > -kMaxLatenessCreditMs) {
      m_dSleepDebt = std::max(m_dSleepDebt - (elapsed - m_dLastDuration), -kMaxLatenessCreditMs);
    }
  }
  m_liLastSend = PerformanceCounter();
  m_dLastDuration = DatagramDurationMs(length + static_cast<int>(m_nTrailerSize), m_dRateKbps);

  // Due now: into the batch, stamped with its sequence number. A packet of the encoder's ring
  // is not copied: its header is, with the stamp, and its payload follows from the ring, which
  // NextDataSlot keeps from writing over it before the batch goes; a keyed stream's trailer is
  // written behind the header copy and goes as a third part, its tag made over the parts. So a
  // repair may send one data packet twice in a batch, under two numbers. Parity is built in the
  // batch's own buffer (NextBatchBuffer); anything else is copied there.
  const int index = m_nFilling + m_nBatched;
  uint8_t* own = NextBatchBuffer();
  _DATAGRAM& datagram = m_Batch[index];
  uint8_t* bytes = static_cast<uint8_t*>(packet);
  const uint8_t* ring = m_Encoder.GetRing();
  const bool inRing = bytes >= ring && bytes < ring + m_Encoder.GetRingSize();
  datagram.buf = reinterpret_cast<char*>(own);
  datagram.address = to;
  m_BatchRepair[index] = repair;
  m_BatchPayload[index] = nullptr;
  const bool inParts = inRing && length > static_cast<int>(kestrum::kPacketHeaderSize);
  if (inParts) {
    memcpy(own, bytes, kestrum::kPacketHeaderSize);
    datagram.len = static_cast<unsigned long>(kestrum::kPacketHeaderSize);
    datagram.rest = reinterpret_cast<char*>(bytes + kestrum::kPacketHeaderSize);
    datagram.restLen = static_cast<unsigned long>(length) - kestrum::kPacketHeaderSize;
    m_BatchPayload[index] = bytes + kestrum::kPacketHeaderSize;
  } else {
    if (bytes != own) memcpy(own, bytes, static_cast<size_t>(length));
    datagram.len = static_cast<unsigned long>(length);
    datagram.rest = nullptr;
    datagram.restLen = 0;
  }
  datagram.tail = nullptr;
  datagram.tailLen = 0;
  kestrum::SetPacketSequence(own, m_wSequence);
  m_wSequence = static_cast<WORD>(m_wSequence + 1);
  if (m_SendTrailer.IsOpen()) {
    // A datagram the MAC failed for goes out with a trailer no receiver accepts: as lost.
    uint8_t* trailer = own + datagram.len;
    if (m_Sealer.IsOpen()) {
      m_SendTrailer.WriteCounter(trailer, 0);
      m_Sealer.Post(own, datagram.len, reinterpret_cast<const uint8_t*>(datagram.rest),
                    datagram.restLen, trailer, to.GetPort());
    } else {
      const _MAC_PART parts[] = {{own, datagram.len}, {datagram.rest, datagram.restLen}};
      m_SendTrailer.Seal(parts, inParts ? 2 : 1, trailer, to.GetPort());
    }
    if (inParts) {
      datagram.tail = reinterpret_cast<char*>(trailer);
      datagram.tailLen = static_cast<unsigned long>(m_nTrailerSize);
    } else {
      datagram.len = static_cast<unsigned long>(length + m_nTrailerSize);
    }
  }
  if (++m_nBatched == kSendBatch) {
    if (m_Sealer.IsOpen())
      SwapBatchHalves();
    else
      SendBatch();
  }
}

void CReliableMulticastSender::SwapBatchHalves() {
  // A tag the MAC failed for leaves its datagram to be dropped by every receiver: as lost.
  if (m_nWaiting != 0) {
    m_Sealer.Complete(m_qwWaitingEnd);
    SendDatagrams(m_Batch + (kSendBatch - m_nFilling), m_nWaiting);
  }
  m_nWaiting = m_nBatched;
  m_qwWaitingEnd = m_Sealer.Posted();
  m_Sealer.Publish();
  m_nFilling = kSendBatch - m_nFilling;
  m_nBatched = 0;
}

uint8_t* CReliableMulticastSender::NextBatchBuffer() const {
  const size_t slot =
      static_cast<size_t>(m_Encoder.GetBlockSize()) + kestrum::kPacketHeaderSize + m_nTrailerSize;
  return m_pBatchBuffer + slot * static_cast<size_t>(m_nFilling + m_nBatched);
}

void CReliableMulticastSender::SendBatch() {
  if (m_nWaiting != 0) {
    m_Sealer.Complete(m_qwWaitingEnd);
    SendDatagrams(m_Batch + (kSendBatch - m_nFilling), m_nWaiting);
    m_nWaiting = 0;
  }
  if (m_nBatched == 0) return;
  if (m_Sealer.IsOpen()) m_Sealer.Complete(m_Sealer.Posted());
  SendDatagrams(m_Batch + m_nFilling, m_nBatched);
  m_nBatched = 0;
}

void CReliableMulticastSender::SendDatagrams(_DATAGRAM* batch, int count) {
  const bool* repair = m_BatchRepair + (batch - m_Batch);
  int done = 0;
  while (done < count) {
    const int sent = SendDatagramBatch(m_DataSocket.GetHandle(), batch + done, count - done);
    if (sent == SOCKET_ERROR) {
      ++done;  // a failed send is not counted, as for a single datagram
      continue;
    }
    // Repairs count with what the system took, so that the count never runs ahead of the wire.
    double bytes = 0;
    DWORD repairs = 0;
    for (int i = done; i < done + sent; ++i) {
      bytes += batch[i].len + batch[i].restLen + batch[i].tailLen;
      repairs += repair[i] ? 1 : 0;
    }
    if (repairs != 0) {
      m_dwRepairPackets.store(m_dwRepairPackets.load(std::memory_order_relaxed) + repairs,
                              std::memory_order_relaxed);
    }
    // Bytes first: a reader that sees the new count sees its bytes too.
    m_dSentBytes.store(m_dSentBytes.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_relaxed);
    m_dwSentPackets.store(m_dwSentPackets.load(std::memory_order_relaxed) + static_cast<uint64_t>(sent),
                          std::memory_order_release);
    done += sent;
  }
}
