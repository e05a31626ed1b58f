// The Varnix dialog's logic without any toolkit: its state, its handlers, the send thread, the
// loss checker and the statistics texts. A front end shows the controls (IVarnixView) and
// forwards its events to the handlers.
#pragma once

#include <string>

#include "engine/reliable_multicast.h"
#include "engine/statistics.h"
#include "platform/platform.h"

// The controls as the logic sees them. Called only from the window thread (inside a handler).
class IVarnixView {
 public:
  virtual ~IVarnixView() = default;

  virtual void SetItemText(int id, const std::string& text) = 0;
  virtual void EnableItem(int id, bool enable) = 0;
  // The drop-down list of local interfaces.
  virtual void AddInterface(const std::string& text) = 0;
  virtual void SelectInterface(int index) = 0;
  virtual int GetSelectedInterface() = 0;  // -1 when nothing is selected
  virtual std::string GetDestination() = 0;
  virtual void SetSpeedRange(int minimum, int maximum, int position) = 0;
  // A message box with the error icon.
  virtual void ShowError(const std::string& text) = 0;
  virtual void ShowAbout() = 0;
};

// The numbers behind the statistics texts at the last refresh, and the engine's own monitoring
// counters (engine/statistics.h; absent for engines the library did not make).
struct VarnixFigures {
  DWORD tick = 0;             // the tick count of the refresh
  bool sending = false;
  bool receiving = false;
  double sendSeconds = 0;     // since Send was pressed
  double receiveSeconds = 0;  // since Receive was pressed
  unsigned long sentPackets = 0;
  double sentBytes = 0;
  unsigned long payloadCount = 0;
  double payloadBytes = 0;
  unsigned long receivedCount = 0;
  unsigned long lostCount = 0;
  unsigned long reportedLostCount = 0;  // OnDataLost calls since Receive
  double receivedBytes = 0;
  int pendingGroups = 0;
  int groupCapacity = 0;
  bool haveSenderStatistics = false;
  RMSenderStatistics sender = {};
  bool haveReceiverStatistics = false;
  RMReceiverStatistics receiver = {};
};

// Window thread: every handler and the getters. Send thread: payload counter and payload bytes
// (it runs while m_bFeeding is set).
// Receiver thread: the ICallback operations. m_csCounters guards the counters, byte sums, start
// times, the sending flag and the figures; the engine is never called with it held (Close waits for the
// receiver thread, which takes it in OnData).
class CVarnixDlg : public IReliableMulticastReceiver::ICallback {
 public:
  explicit CVarnixDlg(IVarnixView& view);
  virtual ~CVarnixDlg();
  CVarnixDlg(const CVarnixDlg&) = delete;
  CVarnixDlg& operator=(const CVarnixDlg&) = delete;

  // Handlers, window thread. OnInitDialog returns false when the engine objects could not be
  // created; the front end then ends the dialog with the cancel result (OnDestroy still due).
  bool OnInitDialog();
  void OnSendClicked();
  void OnReceiveClicked();
  void OnTimer(unsigned int timerId);
  void OnHScroll(int position);
  // True when the command was the About box's (which has been shown).
  bool OnSysCommand(unsigned int commandId);
  void OnDestroy();
  // After OnInitDialog: the pre-shared key of authenticated streams for both engine objects,
  // from their next Open; false when the engine refuses it (the length is not 16 to 64).
  bool SetStreamKey(const void* key, unsigned long length);

  // IReliableMulticastReceiver::ICallback, on the receiver's thread.
  void OnStreamStart(unsigned long streamId, unsigned long context) override;
  void OnData(const void* data, unsigned short length, unsigned long context, int first,
              int last) override;
  void OnDataLost(unsigned short groupId, unsigned char index, unsigned long context) override;

  // State, for the front ends' summaries and for tests.
  bool IsSending() const;
  bool IsReceiving() const;
  DWORD GetPayloadCount() const;
  double GetPayloadBytes() const;
  DWORD GetReceivedCount() const;
  DWORD GetLostCount() const;
  // Data packets the receiver reported lost (OnDataLost) since Receive; each carries one test
  // payload, since two payloads never fit one block.
  DWORD GetReportedLostCount() const;
  DWORD GetExpectedNumber() const;
  double GetReceivedBytes() const;
  int GetSpeed() const { return m_nSpeed; }
  // The text last computed for a statistic control (shown only while an activity runs).
  std::string GetStatisticText(int id) const;
  // The figures of the last refresh (OnTimer).
  VarnixFigures GetFigures() const;
  // The local address the activities open on, as chosen in the view.
  std::string GetLocalAddressText();

  // Ends the send thread, then waits at most boundMs for the sender to take every queued
  // payload (Close would drop them); the sender stays open, so its repair rounds go on. Send
  // stop does this with DrainBoundMs() before it closes. Returns the payloads still queued
  // (0 when all left; 0 too when the sender cannot tell). Window thread, while sending.
  unsigned long FinishSending(DWORD boundMs);
  // Three times what the full queue takes at the speed limit, and a second.
  DWORD DrainBoundMs() const;

  // Payload n of the send thread: its length, and its bytes written into buffer (1000 bytes).
  static unsigned short FillPayload(DWORD n, unsigned char* buffer);

 protected:
  // The library and the clock; tests substitute fakes.
  virtual IReliableMulticastSender* CreateSender();
  virtual IReliableMulticastReceiver* CreateReceiver();
  virtual int GetNumLocalIPAddrs();
  virtual unsigned long GetLocalIPAddr(int index);
  virtual DWORD Now();
  // Fragments waiting in the sender's queue, or -1 when the sender cannot tell.
  virtual long QueuedFragments();

 private:
  static DWORD WINAPI SendThreadProc(LPVOID parameter);
  void SendThread();
  void StartSend();
  void StopSend();
  void StartReceive();
  void StopReceive();
  void RefreshStatistics();
  // Computes the statistics texts without pushing them; the caller holds m_csCounters.
  void UpdateStatisticTexts(DWORD now, bool sending, bool receiving, unsigned long sentPackets,
                            double sentBytes, int pending, int capacity);
  void ReadControls();
  void UpdateAddressControls();

  IVarnixView& m_view;
  IReliableMulticastSender* m_pSender = nullptr;
  IReliableMulticastReceiver* m_pReceiver = nullptr;
  HANDLE m_hSendThread = nullptr;

  mutable CRITICAL_SECTION m_csCounters;
  unsigned int m_bSending = 0;
  unsigned int m_bFeeding = 0;  // the send thread goes on; cleared before it is joined
  unsigned int m_bReceiving = 0;
  DWORD m_dwPayloadCount = 0;
  double m_dPayloadBytes = 0;
  DWORD m_dwSendStart = 0;
  DWORD m_dwReceivedCount = 0;
  DWORD m_dwLostCount = 0;
  DWORD m_dwReportedLostCount = 0;
  DWORD m_dwExpectedNumber = 0;
  double m_dReceivedBytes = 0;
  DWORD m_dwReceiveStart = 0;

  int m_nSpeed;
  int m_nInterfaceIndex = 0;
  std::string m_strDestination;
  std::string m_strTexts[14];  // by control id - IDC_SEND; the eight statistics are used
  VarnixFigures m_Figures;
};
