#include "console/varnix_logic.h"

#include <cstdio>
#include <cstring>

#include "console/varnix_resources.h"
#include "net/socket_utils.h"
#include "platform/scoped_lock.h"

using kestrum::CScopedLock;

namespace {

constexpr unsigned short kPayloadBuffer = 1000;
constexpr float kBufferSeconds = 30.0f;
constexpr float kRedundancy = 1.2f;
constexpr unsigned short kMaxPayload = 1000;
constexpr unsigned short kGroupSize = 32;
constexpr unsigned long kWaitForever = 0xFFFFFFFFul;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[128];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// "Mbps" is bits per second over 2^20; d is the elapsed milliseconds times 2^20.
double Mbps(double bytes, double d) { return bytes * 8 * 1000 / d; }

// A share in percent that reads 0 instead of dividing by nothing.
double Percent(double part, double whole) { return whole != 0 ? part * 100 / whole : 0.0; }

}  // namespace

CVarnixDlg::CVarnixDlg(IVarnixView& view)
    : m_view(view), m_nSpeed(kVarnixDefaultSpeed), m_strDestination(kVarnixDefaultDestination) {
  InitializeCriticalSection(&m_csCounters);
  m_dwSendStart = m_dwReceiveStart = GetTickCount();
  for (int i = 0; i < kVarnixControlCount; ++i) {
    const VarnixControl& control = kVarnixControls[i];
    if (control.id >= IDC_SEND && control.id <= IDC_PENDING_GROUPS)
      m_strTexts[control.id - IDC_SEND] = control.text;
  }
}

CVarnixDlg::~CVarnixDlg() {
  OnDestroy();
  DeleteCriticalSection(&m_csCounters);
}

IReliableMulticastSender* CVarnixDlg::CreateSender() { return RMCreateSender(); }

IReliableMulticastReceiver* CVarnixDlg::CreateReceiver() { return RMCreateReceiver(this, 0); }

int CVarnixDlg::GetNumLocalIPAddrs() { return CSocketUtils::GetNumLocalIPAddrs(); }

unsigned long CVarnixDlg::GetLocalIPAddr(int index) { return CSocketUtils::GetLocalIPAddr(index); }

DWORD CVarnixDlg::Now() { return GetTickCount(); }

long CVarnixDlg::QueuedFragments() {
  RMSenderStatistics statistics{};
  if (!RMGetSenderStatistics(m_pSender, &statistics)) return -1;
  return static_cast<long>(statistics.queuedFragments);
}

bool CVarnixDlg::SetStreamKey(const void* key, unsigned long length) {
  return m_pSender != nullptr && m_pReceiver != nullptr && RMSetSenderKey(m_pSender, key, length) &&
         RMSetReceiverKey(m_pReceiver, key, length);
}

bool CVarnixDlg::OnInitDialog() {
  m_pSender = CreateSender();
  m_pReceiver = CreateReceiver();
  if (m_pSender == nullptr || m_pReceiver == nullptr) {
    m_view.ShowError(kVarnixCreateFailed);
    return false;
  }
  const int count = GetNumLocalIPAddrs();
  for (int i = 0; i < count; ++i) {
    char text[16] = "";
    CSocketUtils::IPAddrToString(GetLocalIPAddr(i), text);
    m_view.AddInterface(text);
  }
  m_view.SelectInterface(m_nInterfaceIndex);
  m_view.SetSpeedRange(kVarnixSpeedMin, kVarnixSpeedMax, m_nSpeed);
  m_view.SetItemText(IDC_SPEED_LABEL, Format(kVarnixSpeedFormat, m_nSpeed));
  RefreshStatistics();
  return true;
}

void CVarnixDlg::OnSendClicked() {
  if (IsSending())
    StopSend();
  else
    StartSend();
}

void CVarnixDlg::OnReceiveClicked() {
  if (IsReceiving())
    StopReceive();
  else
    StartReceive();
}

void CVarnixDlg::OnTimer(unsigned int timerId) {
  if (timerId == kVarnixTimerId) RefreshStatistics();
}

void CVarnixDlg::OnHScroll(int position) {
  m_nSpeed = position;
  m_view.SetItemText(IDC_SPEED_LABEL, Format(kVarnixSpeedFormat, m_nSpeed));
}

bool CVarnixDlg::OnSysCommand(unsigned int commandId) {
  if ((commandId & 0xFFF0u) != IDM_ABOUTBOX) return false;
  m_view.ShowAbout();
  return true;
}

void CVarnixDlg::OnDestroy() {
  if (IsSending()) StopSend();
  if (IsReceiving()) StopReceive();
  // Either may be missing when start-up failed half way.
  if (m_pSender != nullptr) m_pSender->Release();
  if (m_pReceiver != nullptr) m_pReceiver->Release();
  m_pSender = nullptr;
  m_pReceiver = nullptr;
}

void CVarnixDlg::ReadControls() {
  m_nInterfaceIndex = m_view.GetSelectedInterface();
  m_strDestination = m_view.GetDestination();
}

std::string CVarnixDlg::GetLocalAddressText() {
  // An empty list gives 255.255.255.255, on which Open fails.
  char text[16] = "";
  CSocketUtils::IPAddrToString(GetLocalIPAddr(m_nInterfaceIndex), text);
  return text;
}

void CVarnixDlg::UpdateAddressControls() {
  const bool idle = !IsSending() && !IsReceiving();
  m_view.EnableItem(IDC_LOCAL_IP, idle);
  m_view.EnableItem(IDC_DEST_IP, idle);
}

void CVarnixDlg::StartSend() {
  ReadControls();
  const std::string local = GetLocalAddressText();
  if (m_pSender == nullptr ||
      !m_pSender->Open(local.c_str(), m_strDestination.c_str(), kVarnixPort,
                       static_cast<float>(m_nSpeed), kBufferSeconds, 0, 0, kRedundancy,
                       kMaxPayload, kGroupSize)) {
    // A send thread on a closed sender would count payloads that never leave: stay stopped.
    m_view.ShowError(Format("Open Sender failed!\nLocal address %s, destination %s, port %u.",
                            local.c_str(), m_strDestination.c_str(), static_cast<unsigned>(kVarnixPort)));
    return;
  }
  {
    CScopedLock lock(m_csCounters);
    m_dPayloadBytes = 0;
    m_bSending = 1;
    m_bFeeding = 1;
    m_dwPayloadCount = 0;
    m_dwSendStart = Now();
  }
  UpdateAddressControls();
  m_hSendThread = CreateThread(nullptr, 0, SendThreadProc, this, 0, nullptr);
  if (m_hSendThread == nullptr) {
    {
      CScopedLock lock(m_csCounters);
      m_bSending = 0;
      m_bFeeding = 0;
    }
    m_pSender->Close();
    UpdateAddressControls();
    m_view.ShowError("Open Sender failed!\nThe send thread could not be started.");
    return;
  }
  SetThreadPriority(m_hSendThread, THREAD_PRIORITY_HIGHEST);
  m_view.SetItemText(IDC_SEND, "Stop");
  m_view.EnableItem(IDC_SPEED, false);
}

unsigned long CVarnixDlg::FinishSending(DWORD boundMs) {
  {
    CScopedLock lock(m_csCounters);
    m_bFeeding = 0;
  }
  if (m_hSendThread != nullptr) {
    WaitForSingleObject(m_hSendThread, INFINITE);
    CloseHandle(m_hSendThread);
    m_hSendThread = nullptr;
  }
  const DWORD start = GetTickCount();
  long queued = QueuedFragments();
  while (queued > 0 && static_cast<DWORD>(GetTickCount() - start) < boundMs) {
    Sleep(5);
    queued = QueuedFragments();
  }
  return queued > 0 ? static_cast<unsigned long>(queued) : 0;
}

DWORD CVarnixDlg::DrainBoundMs() const {
  // Each slot holds at most one payload with its headers; Kbps are 1024 bits a second.
  const double queueBits = 16.0 * (kMaxPayload + 2 + 11) * 8;
  return static_cast<DWORD>(1000 + 3 * queueBits * 1000 / (m_nSpeed * 1024.0));
}

void CVarnixDlg::StopSend() {
  RefreshStatistics();
  {
    CScopedLock lock(m_csCounters);
    m_bSending = 0;
  }
  FinishSending(DrainBoundMs());
  m_pSender->Close();
  UpdateAddressControls();
  m_view.SetItemText(IDC_SEND, "Send");
  m_view.EnableItem(IDC_SPEED, true);
}

void CVarnixDlg::StartReceive() {
  {
    // Reset before Open: the callbacks may start as soon as the receiver is open.
    CScopedLock lock(m_csCounters);
    m_dwReceivedCount = 0;
    m_dwLostCount = 0;
    m_dwReportedLostCount = 0;
    m_dwExpectedNumber = 0;
  }
  ReadControls();
  const std::string local = GetLocalAddressText();
  if (m_pReceiver == nullptr ||
      !m_pReceiver->Open(local.c_str(), m_strDestination.c_str(), kVarnixPort,
                         static_cast<float>(m_nSpeed), kBufferSeconds, kMaxPayload,
                         kGroupSize)) {
    m_view.ShowError(Format("Open Receiver failed!\nLocal address %s, group %s, port %u.",
                            local.c_str(), m_strDestination.c_str(), static_cast<unsigned>(kVarnixPort)));
    return;
  }
  {
    CScopedLock lock(m_csCounters);
    m_bReceiving = 1;
    m_dwReceiveStart = Now();
  }
  UpdateAddressControls();
  m_view.SetItemText(IDC_RECEIVE, "Stop");
  m_view.EnableItem(IDC_SPEED, false);
}

void CVarnixDlg::StopReceive() {
  RefreshStatistics();
  {
    CScopedLock lock(m_csCounters);
    m_bReceiving = 0;
  }
  m_pReceiver->Close();
  UpdateAddressControls();
  m_view.SetItemText(IDC_RECEIVE, "Receive");
  // Either activity stopping frees the slider, even while the other runs.
  m_view.EnableItem(IDC_SPEED, true);
}

unsigned short CVarnixDlg::FillPayload(DWORD n, unsigned char* buffer) {
  std::memset(buffer, static_cast<unsigned char>(n & 0xFF), kPayloadBuffer);
  buffer[0] = static_cast<unsigned char>(n);
  buffer[1] = static_cast<unsigned char>(n >> 8);
  buffer[2] = static_cast<unsigned char>(n >> 16);
  buffer[3] = static_cast<unsigned char>(n >> 24);
  return static_cast<unsigned short>(n % 501 + 500);
}

DWORD WINAPI CVarnixDlg::SendThreadProc(LPVOID parameter) {
  static_cast<CVarnixDlg*>(parameter)->SendThread();
  return 0;
}

void CVarnixDlg::SendThread() {
  unsigned char buffer[kPayloadBuffer] = {};
  for (;;) {
    DWORD n;
    {
      CScopedLock lock(m_csCounters);
      if (!m_bFeeding) break;
      n = m_dwPayloadCount;
    }
    const unsigned short length = FillPayload(n, buffer);
    // Waits while the queue is full; refused only by a closed sender, which ends the thread
    // without counting the payload.
    if (!m_pSender->SendFragment(buffer, length, kWaitForever, 1, 1, 1)) break;
    CScopedLock lock(m_csCounters);
    m_dwPayloadCount = n + 1;
    m_dPayloadBytes += length;
  }
}

void CVarnixDlg::OnStreamStart(unsigned long, unsigned long) {
  CScopedLock lock(m_csCounters);
  m_dReceivedBytes = 0;
  m_dwReceiveStart = Now();
}

void CVarnixDlg::OnData(const void* data, unsigned short length, unsigned long, int, int) {
  // Shorter fragments carry no payload number (they are not this program's).
  if (data == nullptr || length < 4) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const DWORD v = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                  static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
  CScopedLock lock(m_csCounters);
  if (m_dwReceivedCount == 0) m_dwExpectedNumber = v;
  if (v < m_dwExpectedNumber) {
    // The sender restarted its numbering (or repeated a payload).
    m_dwReceivedCount = 0;
    m_dwLostCount = 0;
  } else {
    m_dwLostCount += v - m_dwExpectedNumber;
  }
  m_dwReceivedCount += 1;
  m_dwExpectedNumber = v + 1;
  m_dReceivedBytes += length;
}

void CVarnixDlg::OnDataLost(unsigned short, unsigned char, unsigned long) {
  // Counted for the verdict, which must tell reported loss from payloads that never came.
  CScopedLock lock(m_csCounters);
  m_dwReportedLostCount += 1;
}

void CVarnixDlg::RefreshStatistics() {
  const DWORD now = Now();
  // Engine getters first: they take no lock of ours.
  bool sending, receiving;
  {
    CScopedLock lock(m_csCounters);
    sending = m_bSending != 0;
    receiving = m_bReceiving != 0;
  }
  const unsigned long sentPackets = sending ? m_pSender->GetSentPacketCount() : 0;
  const double sentBytes = sending ? m_pSender->GetSentBytes() : 0;
  const int pending = receiving ? m_pReceiver->GetPendingGroupCount() : 0;
  const int capacity = receiving ? m_pReceiver->GetGroupCapacity() : 0;
  VarnixFigures figures;
  figures.haveSenderStatistics = sending && RMGetSenderStatistics(m_pSender, &figures.sender) != 0;
  figures.haveReceiverStatistics =
      receiving && RMGetReceiverStatistics(m_pReceiver, &figures.receiver) != 0;

  std::string pushed[8];
  {
    CScopedLock lock(m_csCounters);
    UpdateStatisticTexts(now, sending, receiving, sentPackets, sentBytes, pending, capacity);
    figures.tick = now;
    figures.sending = sending;
    figures.receiving = receiving;
    figures.sendSeconds = sending ? static_cast<DWORD>(now - m_dwSendStart) / 1000.0 : 0;
    figures.receiveSeconds = receiving ? static_cast<DWORD>(now - m_dwReceiveStart) / 1000.0 : 0;
    figures.sentPackets = sentPackets;
    figures.sentBytes = sentBytes;
    figures.payloadCount = m_dwPayloadCount;
    figures.payloadBytes = m_dPayloadBytes;
    figures.receivedCount = m_dwReceivedCount;
    figures.lostCount = m_dwLostCount;
    figures.reportedLostCount = m_dwReportedLostCount;
    figures.receivedBytes = m_dReceivedBytes;
    figures.pendingGroups = pending;
    figures.groupCapacity = capacity;
    m_Figures = figures;
    for (int i = 0; i < 8; ++i) pushed[i] = m_strTexts[kVarnixStatistics[i].id - IDC_SEND];
  }
  // The view is pushed without the lock, so that the receiver's thread never waits on it.
  if (sending || receiving) {
    for (int i = 0; i < 8; ++i) m_view.SetItemText(kVarnixStatistics[i].id, pushed[i]);
  }
}

void CVarnixDlg::UpdateStatisticTexts(DWORD now, bool sending, bool receiving,
                                      unsigned long sentPackets, double sentBytes, int pending,
                                      int capacity) {
  auto text = [this](int id) -> std::string& { return m_strTexts[id - IDC_SEND]; };
  text(IDC_RECEIVED_PACKETS) = Format("%u", static_cast<unsigned>(m_dwReceivedCount));
  text(IDC_LOST_PACKETS) = Format("%u", static_cast<unsigned>(m_dwLostCount));
  text(IDC_PAYLOAD_PACKETS) = Format("%u", static_cast<unsigned>(m_dwPayloadCount));
  if (sending) {
    text(IDC_SEND_PACKETS) = Format("%u", static_cast<unsigned>(sentPackets));
    if (now != m_dwSendStart) {
      const double d = static_cast<double>(static_cast<DWORD>(now - m_dwSendStart)) * 1024 * 1024;
      text(IDC_SEND_BANDWIDTH) = Format("%.3f Mbps", Mbps(sentBytes, d));
      text(IDC_PAYLOAD_BANDWIDTH) = Format("%.3f Mbps (%.2f%%)", Mbps(m_dPayloadBytes, d),
                                           Percent(m_dPayloadBytes, sentBytes));
    }
  }
  if (receiving) {
    if (now != m_dwReceiveStart) {
      const double d =
          static_cast<double>(static_cast<DWORD>(now - m_dwReceiveStart)) * 1024 * 1024;
      text(IDC_RECEIVE_BANDWIDTH) = Format("%.3f Mbps", Mbps(m_dReceivedBytes, d));
    }
    text(IDC_PENDING_GROUPS) = Format("%d (%.2f%%)", pending, Percent(pending, capacity));
  }
}

VarnixFigures CVarnixDlg::GetFigures() const {
  CScopedLock lock(m_csCounters);
  return m_Figures;
}

bool CVarnixDlg::IsSending() const {
  CScopedLock lock(m_csCounters);
  return m_bSending != 0;
}

bool CVarnixDlg::IsReceiving() const {
  CScopedLock lock(m_csCounters);
  return m_bReceiving != 0;
}

DWORD CVarnixDlg::GetPayloadCount() const {
  CScopedLock lock(m_csCounters);
  return m_dwPayloadCount;
}

double CVarnixDlg::GetPayloadBytes() const {
  CScopedLock lock(m_csCounters);
  return m_dPayloadBytes;
}

DWORD CVarnixDlg::GetReceivedCount() const {
  CScopedLock lock(m_csCounters);
  return m_dwReceivedCount;
}

DWORD CVarnixDlg::GetLostCount() const {
  CScopedLock lock(m_csCounters);
  return m_dwLostCount;
}

DWORD CVarnixDlg::GetReportedLostCount() const {
  CScopedLock lock(m_csCounters);
  return m_dwReportedLostCount;
}

DWORD CVarnixDlg::GetExpectedNumber() const {
  CScopedLock lock(m_csCounters);
  return m_dwExpectedNumber;
}

double CVarnixDlg::GetReceivedBytes() const {
  CScopedLock lock(m_csCounters);
  return m_dReceivedBytes;
}

std::string CVarnixDlg::GetStatisticText(int id) const {
  if (id < IDC_SEND || id > IDC_PENDING_GROUPS) return std::string();
  CScopedLock lock(m_csCounters);
  return m_strTexts[id - IDC_SEND];
}
