#include "engine/reliable_multicast_receiver.h"

#include <string.h>

#include <new>

#include "engine/stream_destination.h"
#include "engine/stream_limits.h"
#include "net/debug_trace.h"
#include "platform/wait_without_spin.h"

using kestrum::_STATUS_PACKET;

namespace {

constexpr int kSocketReceiveBuffer = 655360;
constexpr int kRequestSendBuffer = 2880;
// A held packet of another stream counts as the start of that stream only this long.
constexpr DWORD kHeldPacketLifetimeMs = 10000;
// A live sender is heard at least once a round, and rounds last at most 2000 ms: another
// source takes a locked receiver over only after the locked one missed three rounds' status
// packets in a row.
constexpr DWORD kLongestRoundMs = 2000;
constexpr DWORD kTakeoverSilenceMs = 3 * kLongestRoundMs;

bool SameSource(const CIpAddress& a, const CIpAddress& b) {
  return a.GetIpAddress() == b.GetIpAddress() && a.GetPort() == b.GetPort();
}

// A sender opened anew on the same host sends from a new socket, so from another port.
bool SameHost(const CIpAddress& a, const CIpAddress& b) { return a.GetIpAddress() == b.GetIpAddress(); }

}  // namespace

CReliableMulticastReceiver::CReliableMulticastReceiver()
    : m_bRunning(0),
      m_hReceiveThread(nullptr),
      m_pCallback(nullptr),
      m_dwContext(0),
      m_pRecvBuffer(nullptr),
      m_dwRecvSize(0),
      m_bSeqStarted(0),
      m_wLastSeq(0),
      m_dwTotalPackets(0),
      m_dwLostPackets(0),
      m_dwFilterAddress(0),
      m_wFilterPort(0),
      m_pCurrentSource(nullptr),
      m_dwLockedSourceTick(0),
      m_dwBatchTick(0),
      m_bInBatch(false),
      m_nPendingGroups(0),
      m_nGroupCapacity(0),
      m_Batch() {
  InitializeCriticalSection(&m_csReceiver);
}

CReliableMulticastReceiver::~CReliableMulticastReceiver() {
  Close();
  DeleteCriticalSection(&m_csReceiver);
}

void CReliableMulticastReceiver::Release() { delete this; }

void CReliableMulticastReceiver::SetCallback(ICallback* callback, unsigned long context) {
  EnterCriticalSection(&m_csReceiver);
  m_pCallback = callback;
  m_dwContext = context;
  LeaveCriticalSection(&m_csReceiver);
}

int CReliableMulticastReceiver::Open(const char* localAddress, const char* groupAddress,
                                     unsigned short port, float rateKbps, float bufferSeconds,
                                     unsigned short maxPayload, unsigned short groupSize) {
  // Open is for a closed receiver; on an open one it fails and leaves it closed.
  if (m_hReceiveThread != nullptr || m_pRecvBuffer != nullptr) {
    Close();
    return 0;
  }
  ResetLossCounters();
  const int groups = kestrum::RingGroupCountWithTrace(rateKbps, bufferSeconds, maxPayload, groupSize);
  // Text that is no address parses as 255.255.255.255, which is never an interface.
  if (groups == 0 || !kestrum::IsAddressText(groupAddress) || !kestrum::IsAddressText(localAddress) ||
      inet_addr(localAddress) == INADDR_NONE)
    return 0;

  const uint16_t dataPort = kestrum::DataPort(port);
  const uint16_t statusPort = kestrum::StatusPort(port);
  const CIpAddress dataLocal(localAddress, dataPort);
  const CIpAddress statusLocal(localAddress, statusPort);
  if (!m_DataSocket.Create(dataLocal) || !m_StatusSocket.Create(statusLocal) ||
      !m_RequestSocket.Create(CIpAddress(localAddress, 0))) {
    Close();
    return 0;
  }
  m_DataSocket.SetRecvBufferSize(kestrum::DataReceiveBufferBytes(rateKbps));
  m_StatusSocket.SetRecvBufferSize(kSocketReceiveBuffer);
  m_RequestSocket.SetSendBufferSize(kRequestSendBuffer);

  m_DataAddress = CIpAddress(groupAddress, dataPort);
  m_StatusAddress = CIpAddress(groupAddress, statusPort);
  kestrum::JoinDestination(m_DataSocket, m_DataAddress, dataLocal);
  // Runs of the stream's datagrams then cross the receive stack as one (results ignored: a hint).
  EnableDatagramCoalescing(m_DataSocket.GetHandle());
  kestrum::JoinDestination(m_StatusSocket, m_StatusAddress, statusLocal);

  if (!m_DataEvent.Create() || !m_StatusEvent.Create()) {
    Close();
    return 0;
  }
  m_DataEvent.Select(m_DataSocket.GetHandle(), FD_READ);
  m_StatusEvent.Select(m_StatusSocket.GetHandle(), FD_READ);

  const int blockSize = maxPayload + static_cast<int>(kestrum::kFragmentHeaderSize);
  if (!CFECGroupDecoder::Create(groups, groupSize, blockSize)) {
    Close();
    return 0;
  }
  m_dwRecvSize = static_cast<DWORD>(blockSize) + kestrum::kPacketHeaderSize;
  for (int i = 0; i < kestrum::kTrailerDropCauses; ++i) {
    m_dwDropped[i] = 0;
    m_bDropTraced[i] = false;
  }
  if (m_Key.IsSet()) {
    if (!m_TrailerReader.Open(m_Key, kTrailerSources) || !m_TrailerWriter.Open(m_Key) ||
        !m_TrailerVerifier.Open(m_Key, m_nTagHelpers >= 0 ? m_nTagHelpers : DefaultTagHelpers())) {
      Close();
      return 0;
    }
    m_dwRecvSize += kestrum::kTrailerSize;
  }
  // The receive buffers and the two held packets in one allocation.
  m_pRecvBuffer = new (std::nothrow) uint8_t[(kReceiveBatch + 2) * static_cast<size_t>(m_dwRecvSize)];
  if (m_pRecvBuffer == nullptr) {
    Close();
    return 0;
  }
  for (int i = 0; i < kReceiveBatch; ++i) {
    m_Batch[i].buf = reinterpret_cast<char*>(m_pRecvBuffer + static_cast<size_t>(m_dwRecvSize) * i);
    m_Batch[i].len = m_dwRecvSize;
  }
  m_Held.packet = m_pRecvBuffer + static_cast<size_t>(m_dwRecvSize) * kReceiveBatch;
  m_Jump.packet = m_Held.packet + m_dwRecvSize;
  ForgetGuards();
  m_LockedSource = CIpAddress();
  m_nGroupCapacity = groups;
  m_nPeakPendingGroups = 0;
  m_dwLostGroups = 0;
  m_dwUnrepaired = 0;
  m_dwMismatched = 0;
  m_bLostGroupSeen = 0;
  m_bMismatch = false;
  m_ParityCheck.SetGroupSize(groupSize);
  PublishWindow();

  m_bRunning = 1;
  m_hReceiveThread = CreateThread(nullptr, 0, ReceiveThreadEntry, this, 0, nullptr);
  if (m_hReceiveThread == nullptr) {
    Close();
    return 0;
  }
  return 1;
}

void CReliableMulticastReceiver::Close() {
  m_bRunning = 0;
  if (m_hReceiveThread != nullptr) {
    m_DataEvent.Set();
    WaitForSingleObject(m_hReceiveThread, INFINITE);
    CloseHandle(m_hReceiveThread);
    m_hReceiveThread = nullptr;
  }

  kestrum::LeaveDestination(m_DataSocket, m_DataAddress);
  kestrum::LeaveDestination(m_StatusSocket, m_StatusAddress);

  // Its helpers may read the receive buffers until they stop.
  m_TrailerVerifier.Close();
  delete[] m_pRecvBuffer;
  m_pRecvBuffer = nullptr;
  m_TrailerReader.Close();
  m_TrailerWriter.Close();
  ForgetGuards();
  m_Held.packet = nullptr;
  m_Jump.packet = nullptr;
  m_dwRecvSize = 0;

  if (m_dwTotalPackets != 0) {
    DebugTrace("*** Total Packets: %d, Total Lost Packets: %d, Lost Ratio: %0.2f%% ***\n",
               static_cast<int>(m_dwTotalPackets), static_cast<int>(m_dwLostPackets),
               static_cast<double>(m_dwLostPackets) * 100.0 / static_cast<double>(m_dwTotalPackets));
  }
  ResetLossCounters();

  m_DataSocket.Destroy();
  m_StatusSocket.Destroy();
  m_RequestSocket.Destroy();
  m_DataEvent.Destroy();
  m_StatusEvent.Destroy();

  CFECGroupDecoder::Destroy();
  m_DataAddress = CIpAddress();
  m_StatusAddress = CIpAddress();
  m_LockedSource = CIpAddress();
  m_nPendingGroups = 0;
  m_nGroupCapacity = 0;
}

int CReliableMulticastReceiver::GetPendingGroupCount() {
  return m_nPendingGroups.load(std::memory_order_relaxed);
}

int CReliableMulticastReceiver::GetGroupCapacity() {
  return m_nGroupCapacity.load(std::memory_order_relaxed);
}

void CReliableMulticastReceiver::SetSourceFilter(unsigned long address, unsigned short port) {
  m_dwFilterAddress.store(static_cast<uint32_t>(address), std::memory_order_relaxed);
  m_wFilterPort.store(port, std::memory_order_relaxed);
}

void CReliableMulticastReceiver::ForgetGuards() {
  m_Held.Forget();
  m_Jump.Forget();
  m_KnownEnd.Forget();
}

void CReliableMulticastReceiver::PublishWindow() {
  const int length = GetWindowLength();
  m_nPendingGroups.store(length, std::memory_order_relaxed);
  if (length > m_nPeakPendingGroups.load(std::memory_order_relaxed))
    m_nPeakPendingGroups.store(length, std::memory_order_relaxed);
}

// ---- Loss accounting -------------------------------------------------------------------------------

void CReliableMulticastReceiver::ResetLossCounters() {
  m_bSeqStarted = 0;
  m_wLastSeq = 0;
  m_dwTotalPackets = 0;
  m_dwLostPackets = 0;
}

void CReliableMulticastReceiver::CountSequence(uint16_t sequence) {
  if (!m_bSeqStarted) {
    m_wLastSeq = sequence;
    m_bSeqStarted = 1;
    m_dwTotalPackets = 1;
    return;
  }
  const int d = kestrum::SerialDistance(m_wLastSeq, sequence);
  if (d <= 0) {
    DebugTrace("*** A packet with wrong sequence number received! ***\n");
    return;
  }
  m_dwTotalPackets += static_cast<DWORD>(d);
  m_dwLostPackets += static_cast<DWORD>(d - 1);
  m_wLastSeq = sequence;
}

// ---- Receive thread --------------------------------------------------------------------------------

DWORD WINAPI CReliableMulticastReceiver::ReceiveThreadEntry(LPVOID self) {
  return static_cast<CReliableMulticastReceiver*>(self)->ReceiveThreadProc();
}

DWORD CReliableMulticastReceiver::WaitForDatagrams(const HANDLE* events) {
  const LONGLONG spin = m_ReceiveSpin.Limit(INT64_MAX);
  if (spin == 0) return WaitForMultipleObjectsWithoutSpin(2, events, FALSE, INFINITE);
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  // A look without waiting costs one system call: the spin is made of those, each after the
  // processor was offered to any other thread that is ready.
  DWORD result = WaitForMultipleObjects(2, events, FALSE, 0);
  while (result == WAIT_TIMEOUT && m_bRunning) {
    QueryPerformanceCounter(&now);
    if (now.QuadPart - start.QuadPart >= spin) break;
    SwitchToThread();
    result = WaitForMultipleObjects(2, events, FALSE, 0);
  }
  if (result == WAIT_TIMEOUT) result = WaitForMultipleObjectsWithoutSpin(2, events, FALSE, INFINITE);
  QueryPerformanceCounter(&now);
  m_ReceiveSpin.Ended(now.QuadPart - start.QuadPart);
  return result;
}

DWORD CReliableMulticastReceiver::ReceiveThreadProc() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  m_ReceiveSpin.SetLongest(kestrum::LongestSpinTicks());
  const HANDLE data = m_DataEvent.GetHandle();
  const HANDLE status = m_StatusEvent.GetHandle();
  // One wait and one receive call per batch of what is queued. The port looked at first
  // alternates, since the lowest signalled index wins and a flood of data must not starve the
  // status port. A port's event is reset before its receive call, which re-enables the
  // recording: a datagram that arrives after the call signals it again.
  const HANDLE orders[2][2] = {{data, status}, {status, data}};
  int turn = 0;
  while (m_bRunning) {
    const DWORD result = WaitForDatagrams(orders[turn]);
    if (!m_bRunning) break;
    if (result != WAIT_OBJECT_0 && result != WAIT_OBJECT_0 + 1) {
      Sleep(1);  // not expected while open; never spin
      continue;
    }
    const bool isData = orders[turn][result - WAIT_OBJECT_0] == data;
    turn ^= 1;
    CNetworkEvent& event = isData ? m_DataEvent : m_StatusEvent;
    CUDPSocket& socket = isData ? m_DataSocket : m_StatusSocket;
    event.Reset();
    // A failed receive ends the pass.
    const int count = ReceiveDatagramBatch(socket.GetHandle(), m_Batch, kReceiveBatch);
    if (count > 0) ReceiveBatch(m_Batch, count, isData);
  }
  return 0;
}

int CReliableMulticastReceiver::DefaultTagHelpers() {
  // The receive thread, the application's and the network stack keep a processor each, and a
  // host that also sends adds a keyed sender's three busy threads: a helper with no processor
  // of its own only takes theirs (on four processors shared with a keyed sender one lowered
  // the goodput), so one from six processors, two from eight.
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  int processors = 0;
  for (; process != 0; process &= process - 1) ++processors;
  return processors >= 8 ? 2 : processors >= 6 ? 1 : 0;
}

void CReliableMulticastReceiver::ReceiveBatch(const _DATAGRAM* batch, int count, bool isData) {
  // A batch is one moment: its datagrams were all queued when it was taken.
  m_dwBatchTick = GetTickCount();
  m_bInBatch = true;
  if (!m_TrailerVerifier.IsOpen()) {
    for (int i = 0; i < count && m_bRunning; ++i) {
      if (batch[i].error != 0 && batch[i].error != WSAEMSGSIZE) continue;
      ReceiveDatagram(reinterpret_cast<const uint8_t*>(batch[i].buf), static_cast<int>(batch[i].bytes),
                      CIpAddress(batch[i].address), isData, batch[i].error != 0);
    }
    m_bInBatch = false;
    return;
  }
  // Every tag of the batch is checked while the datagrams before it are handled; each
  // datagram is handled, in arrival order, only once its own tag passed.
  static_assert(kReceiveBatch <= kestrum::CTrailerVerifier::kMaxBatch, "a batch's tags in one go");
  if (count > kReceiveBatch) count = kReceiveBatch;
  const uint16_t port = isData ? m_DataAddress.GetPort() : m_StatusAddress.GetPort();
  int posted[kReceiveBatch];
  for (int i = 0; i < count; ++i) {
    posted[i] = batch[i].error == 0
                    ? m_TrailerVerifier.Post(reinterpret_cast<const uint8_t*>(batch[i].buf),
                                             batch[i].bytes, port)
                    : -1;
  }
  m_TrailerVerifier.Start();
  for (int i = 0; i < count && m_bRunning; ++i) {
    if (batch[i].error != 0 && batch[i].error != WSAEMSGSIZE) continue;
    const uint8_t* datagram = reinterpret_cast<const uint8_t*>(batch[i].buf);
    const CIpAddress from(batch[i].address);
    size_t payload = 0;
    // A datagram cut to the buffer has lost its trailer with its end.
    kestrum::TrailerVerdict verdict = kestrum::TrailerVerdict::kBadTag;
    if (posted[i] >= 0) verdict = m_TrailerVerifier.Await(posted[i], &payload);
    if (verdict == kestrum::TrailerVerdict::kAccepted)
      verdict = m_TrailerReader.Admit(datagram, payload, from);
    if (PassesTrailer(verdict)) HandleAuthentic(datagram, static_cast<int>(payload), from, isData, false);
  }
  m_TrailerVerifier.Finish();
  m_bInBatch = false;
}

bool CReliableMulticastReceiver::PassesTrailer(kestrum::TrailerVerdict verdict) {
  if (verdict == kestrum::TrailerVerdict::kAccepted) return true;
  const int cause = static_cast<int>(verdict) - 1;
  m_dwDropped[cause].store(m_dwDropped[cause].load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  if (!m_bDropTraced[cause]) {
    m_bDropTraced[cause] = true;
    DebugTrace("%s\n", kestrum::TrailerDropText(verdict));
  }
  return false;
}

void CReliableMulticastReceiver::ReceiveDatagram(const uint8_t* datagram, int length,
                                                 const CIpAddress& from, bool isData, bool cut) {
  if (m_TrailerReader.IsOpen()) {
    // A datagram cut to the buffer has lost its trailer with its end.
    size_t payload = 0;
    const uint16_t port = isData ? m_DataAddress.GetPort() : m_StatusAddress.GetPort();
    const kestrum::TrailerVerdict verdict =
        cut ? kestrum::TrailerVerdict::kBadTag
            : m_TrailerReader.Check(datagram, static_cast<size_t>(length), port, from, &payload);
    if (!PassesTrailer(verdict)) return;
    length = static_cast<int>(payload);
  }
  HandleAuthentic(datagram, length, from, isData, cut);
}

void CReliableMulticastReceiver::HandleAuthentic(const uint8_t* datagram, int length,
                                                 const CIpAddress& from, bool isData, bool cut) {
  // A data datagram too long for the buffer is a sign of a sender with a larger fragment size;
  // a status datagram that long is none.
  if (isData) {
    HandleDataDatagram(datagram, length, from, cut);
  } else if (!cut) {
    HandleStatusDatagram(datagram, length, from);
  }
}

bool CReliableMulticastReceiver::PassesFilter(const CIpAddress& from) const {
  const uint32_t address = m_dwFilterAddress.load(std::memory_order_relaxed);
  const uint16_t port = m_wFilterPort.load(std::memory_order_relaxed);
  if (address != 0 && address != static_cast<uint32_t>(from.GetIpAddress())) return false;
  return port == 0 || port == from.GetPort();
}

bool CReliableMulticastReceiver::IsLockedSource(const CIpAddress& from) const {
  return SameSource(m_LockedSource, from);
}

bool CReliableMulticastReceiver::IsPlausibleStart(const uint8_t* packet, int length) const {
  // Every packet of a sender carries at least a 2-byte block or parity symbols, an index below
  // k + 128 and a sync group that its ring still holds along with the packet's own group.
  if (length < static_cast<int>(kestrum::kPacketHeaderSize + kestrum::kFragmentHeaderSize))
    return false;
  if (kestrum::PacketIndex(packet) >= GetK() + kestrum::kMaxParityNumbers) return false;
  const int distance =
      kestrum::SerialDistance(kestrum::PacketSyncGroupId(packet), kestrum::PacketGroupId(packet));
  return (distance < 0 ? -distance : distance) < GetGroupCount();
}

bool CReliableMulticastReceiver::AgreesWithSizes(const uint8_t* packet, int length) {
  const int index = kestrum::PacketIndex(packet);
  const int k = GetK();
  if (index >= k + kestrum::kMaxParityNumbers) return false;
  const uint8_t* payload = packet + kestrum::kPacketHeaderSize;
  const int payloadLength = length - static_cast<int>(kestrum::kPacketHeaderSize);
  const uint16_t groupId = kestrum::PacketGroupId(packet);
  if (index < k) {
    return kestrum::IsExactBlock(payload, static_cast<size_t>(payloadLength)) &&
           m_ParityCheck.NoteData(groupId, index, payload, payloadLength);
  }
  return m_ParityCheck.AgreesWithParity(groupId, index - k, payload, payloadLength);
}

void CReliableMulticastReceiver::NoteMismatch() {
  if (m_bMismatch) return;
  m_bMismatch = true;
  DebugTrace("sender and receiver disagree on group size or fragment size?\n");
}

void CReliableMulticastReceiver::FeedPacket(const uint8_t* packet, int length,
                                            const CIpAddress& from) {
  // A packet that starts a stream is judged against that stream, which OnStreamSync marks.
  const bool starts = IsSyncNeeded() || kestrum::PacketStreamId(packet) != GetStreamId();
  if (starts) m_ParityCheck.Forget();
  m_bFeedingMismatch = !AgreesWithSizes(packet, length) || m_bFeedingCut;
  if (m_bFeedingMismatch && !starts) NoteMismatch();
  m_pCurrentSource = &from;
  if (OnPacket(packet, length)) NoteKnownGroup(kestrum::PacketGroupId(packet));
  m_pCurrentSource = nullptr;
  m_bFeedingMismatch = false;
  // After OnPacket: the datagram that locks onto a stream is the first one counted for it.
  CountSequence(kestrum::PacketSequence(packet));
}

void CReliableMulticastReceiver::NoteLockedSource() { m_dwLockedSourceTick = Now(); }

void CReliableMulticastReceiver::NoteKnownGroup(uint16_t groupId) { m_KnownEnd.Note(groupId); }

void CReliableMulticastReceiver::GiveUpLockedStream() {
  if (IsSyncNeeded() || !m_KnownEnd.known) return;
  // Moving the head a ring past the known end evicts exactly the window's groups up to it;
  // groups beyond were never seen to hold data, and the new stream's start drops them.
  AdvanceWindow(static_cast<uint16_t>(m_KnownEnd.groupId + GetGroupCount()));
  m_KnownEnd.Forget();
}

bool CReliableMulticastReceiver::ConfirmNewStream(const uint8_t* datagram, int length,
                                                  const CIpAddress& from, uint32_t streamId,
                                                  bool isData) {
  if (isData && !IsPlausibleStart(datagram, length)) return false;
  const DWORD now = Now();
  // While the locked source keeps sending, no other host takes its receivers over: it is heard
  // every round, so only a silence longer than its rounds allow says it has gone. A sender
  // opened anew on its host (a new socket, so another port) is followed at once.
  if (!SameHost(m_LockedSource, from) && now - m_dwLockedSourceTick <= kTakeoverSilenceMs)
    return false;
  const bool held = m_Held.length > 0 && now - m_Held.tick < kHeldPacketLifetimeMs &&
                    SameSource(m_Held.source, from) &&
                    kestrum::PacketStreamId(m_Held.packet) == streamId;
  if (held) {
    // The new stream is followed from the packet held first.
    GiveUpLockedStream();
    const int heldLength = m_Held.length;
    m_Held.Forget();
    FeedPacket(m_Held.packet, heldLength, m_Held.source);
    return true;
  }
  // A status packet can confirm a held packet but is none to hold.
  if (!isData) return false;
  memcpy(m_Held.packet, datagram, static_cast<size_t>(length));
  m_Held.length = length;
  m_Held.source = from;
  m_Held.tick = now;
  return false;
}

void CReliableMulticastReceiver::CatchUp(uint16_t groupId) {
  const int count = GetGroupCount();
  if (count <= 0) return;
  int d = kestrum::SerialDistance(GetHeadGroupId(), groupId);
  if (d <= count) return;
  DebugTrace("BUFFER OVERFLOW Group Count: %d\n", d - count);
  // A jump of more than the ring in one move would skip groups without a word; one ring at a
  // time every group passed is given up, and each of its data packets reported lost.
  while (d > count && m_bRunning) {
    const uint16_t head = GetHeadGroupId();
    // A window that cannot move would keep this thread here for good.
    if (!AdvanceWindow(static_cast<uint16_t>(head + count)) || GetHeadGroupId() == head) break;
    d = kestrum::SerialDistance(GetHeadGroupId(), groupId);
  }
}

bool CReliableMulticastReceiver::ConfirmJump(uint16_t groupId, const uint8_t* packet,
                                             int length) {
  const int count = GetGroupCount();
  if (kestrum::SerialDistance(GetHeadGroupId(), groupId) <= count) return true;
  // Such a jump gives up every group it passes, a ring's worth of losses per ring: one datagram,
  // perhaps forged, is not enough for that.
  if (m_Jump.pending) {
    const int apart = kestrum::SerialDistance(m_Jump.groupId, groupId);
    if ((apart < 0 ? -apart : apart) <= count) {
      m_Jump.pending = false;
      if (m_Jump.length > 0) {
        const int heldLength = m_Jump.length;
        m_Jump.length = 0;
        CatchUp(m_Jump.groupId);
        FeedPacket(m_Jump.packet, heldLength, m_LockedSource);
      }
      return true;
    }
  }
  m_Jump.pending = true;
  m_Jump.groupId = groupId;
  m_Jump.length = 0;
  if (packet != nullptr) {
    memcpy(m_Jump.packet, packet, static_cast<size_t>(length));
    m_Jump.length = length;
  }
  return false;
}

void CReliableMulticastReceiver::HandleDataDatagram(const uint8_t* datagram, int length,
                                                    const CIpAddress& from, bool cut) {
  uint8_t emptied[kestrum::kPacketHeaderSize + kestrum::kFragmentHeaderSize];
  if (cut) {
    // Its header still tells where it belongs; its block, cut short, is no block: the zero
    // header never ends, so the packet is reported lost in its place.
    if (length < static_cast<int>(kestrum::kPacketHeaderSize)) return;
    memcpy(emptied, datagram, kestrum::kPacketHeaderSize);
    emptied[kestrum::kPacketHeaderSize] = 0;
    emptied[kestrum::kPacketHeaderSize + 1] = 0;
    datagram = emptied;
    length = static_cast<int>(sizeof emptied);
  }
  m_bFeedingCut = cut;
  HandleDataPacket(datagram, length, from);
  m_bFeedingCut = false;
}

void CReliableMulticastReceiver::HandleDataPacket(const uint8_t* datagram, int length,
                                                  const CIpAddress& from) {
  if (!PassesFilter(from) || length < static_cast<int>(kestrum::kPacketHeaderSize) ||
      length > GetBlockSize() + static_cast<int>(kestrum::kPacketHeaderSize) ||
      GetGroupCount() == 0)
    return;
  const uint32_t streamId = kestrum::PacketStreamId(datagram);
  if (IsSyncNeeded()) {
    if (!IsPlausibleStart(datagram, length)) return;
  } else if (streamId == GetStreamId()) {
    // The locked stream comes from one socket; the same id from elsewhere is forged.
    if (!IsLockedSource(from)) return;
    NoteLockedSource();
    if (!ConfirmJump(kestrum::PacketGroupId(datagram), datagram, length)) return;
    CatchUp(kestrum::PacketGroupId(datagram));
  } else if (!ConfirmNewStream(datagram, length, from, streamId, true)) {
    return;
  }
  FeedPacket(datagram, length, from);
  PublishWindow();
}

void CReliableMulticastReceiver::HandleStatusDatagram(const uint8_t* datagram, int length,
                                                      const CIpAddress& from) {
  _STATUS_PACKET status;
  // A datagram shorter than a status packet carries no next group id: dropped.
  if (!PassesFilter(from) || !kestrum::ReadStatusPacket(datagram, static_cast<size_t>(length), status))
    return;
  if (IsSyncNeeded() || GetGroupCount() == 0) return;
  if (status.streamId != GetStreamId()) {
    if (!ConfirmNewStream(datagram, length, from, status.streamId, false)) return;
  } else if (!IsLockedSource(from)) {
    return;
  } else {
    NoteLockedSource();
  }
  if (!ConfirmJump(status.nextGroupId, nullptr, 0)) return;
  CatchUp(status.nextGroupId);
  const int moved = AdvanceWindow(status.nextGroupId);
  // Every group before the next one holds data at the sender.
  if (moved) NoteKnownGroup(static_cast<uint16_t>(status.nextGroupId - 1));
  PublishWindow();
  if (moved) SendRepairRequest(status, from);
}

void CReliableMulticastReceiver::SendRepairRequest(const _STATUS_PACKET& status,
                                                   const CIpAddress& from) {
  kestrum::CRepairRequestWriter request(m_RequestBuffer, GetStreamId(), status.sendTime,
                                        status.roundId);
  // Every group of the window but the head, oldest first, as far as one request holds.
  const int length = GetWindowLength();
  uint16_t groupId = static_cast<uint16_t>(GetHeadGroupId() - length + 1);
  for (int i = 0; i + 1 < length && request.EntryCount() < kestrum::kMaxRequestEntries;
       ++i, ++groupId) {
    const int needed = GetMissingCount(groupId);
    if (needed > 0) request.AddEntry(groupId, static_cast<uint8_t>(needed));
  }
  if (request.EntryCount() == 0) return;
  size_t size = request.Finish();
  CIpAddress to(from);
  to.SetPort(kestrum::RequestPort(m_DataAddress.GetPort()));
  if (m_TrailerWriter.IsOpen()) {
    size = m_TrailerWriter.Seal(m_RequestBuffer, size, to.GetPort());
    if (size == 0) return;
  }
  unsigned long sent = 0;
  m_RequestSocket.Send(m_RequestBuffer, static_cast<unsigned long>(size), sent, to);
}

// ---- Decoder hooks ---------------------------------------------------------------------------------

void CReliableMulticastReceiver::OnStreamSync(uint32_t streamId) {
  if (m_pCurrentSource != nullptr) m_LockedSource = *m_pCurrentSource;
  NoteLockedSource();
  ForgetGuards();
  m_bMismatch = false;
  for (bool& traced : m_bDropTraced) traced = false;
  if (m_bFeedingMismatch) NoteMismatch();
  EnterCriticalSection(&m_csReceiver);
  ResetLossCounters();
  if (m_pCallback != nullptr) m_pCallback->OnStreamStart(streamId, m_dwContext);
  LeaveCriticalSection(&m_csReceiver);
}

void CReliableMulticastReceiver::OnGroupIncomplete(uint16_t, int) {}

void CReliableMulticastReceiver::OnPacketData(uint16_t groupId, uint8_t index,
                                              const unsigned char* payload) {
  // A rebuilt block is checked here, a received one also on arrival; a stream that showed a
  // mismatch passes nothing on, since its blocks may be right by chance only.
  if (!m_bMismatch && !kestrum::IsPaddedBlock(payload, static_cast<size_t>(GetBlockSize())))
    NoteMismatch();
  if (m_bMismatch) {
    m_dwMismatched.store(m_dwMismatched.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    ReportLost(groupId, index);
    return;
  }
  EnterCriticalSection(&m_csReceiver);
  if (m_pCallback != nullptr) {
    kestrum::CFragmentReader reader(payload, static_cast<size_t>(GetBlockSize()));
    kestrum::_FRAGMENT fragment;
    while (reader.Next(fragment)) {
      if (fragment.length != 0) {
        m_pCallback->OnData(fragment.data, fragment.length, m_dwContext, fragment.first,
                            fragment.last);
      }
    }
  }
  LeaveCriticalSection(&m_csReceiver);
}

void CReliableMulticastReceiver::OnPacketLost(uint16_t groupId, uint8_t index) {
  ReportLost(groupId, index);
}

void CReliableMulticastReceiver::ReportLost(uint16_t groupId, uint8_t index) {
  // A group's lost packets are reported one after another.
  if (!m_bLostGroupSeen || groupId != m_wLastLostGroup)
    m_dwLostGroups.store(m_dwLostGroups.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  m_bLostGroupSeen = 1;
  m_wLastLostGroup = groupId;
  m_dwUnrepaired.store(m_dwUnrepaired.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  EnterCriticalSection(&m_csReceiver);
  if (m_pCallback != nullptr) m_pCallback->OnDataLost(groupId, index, m_dwContext);
  LeaveCriticalSection(&m_csReceiver);
}
