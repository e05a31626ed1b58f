// The console's logic on a fake engine and a fake view: start-up, the send thread's payloads,
// the loss checker, the statistics texts, the enable rules and the Open failures.
#include "console/varnix_logic.h"

#include <cmath>

#include "console/varnix_history.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/varnix_resources.h"
#include "fake_engine.h"

namespace {

// The controls as values. Test thread only, as the window thread of a real front end.
class FakeView : public IVarnixView {
 public:
  void SetItemText(int id, const std::string& text) override { texts[id] = text; }
  void EnableItem(int id, bool enable) override { enabled[id] = enable; }
  void AddInterface(const std::string& text) override { interfaces.push_back(text); }
  void SelectInterface(int index) override { selected = index; }
  int GetSelectedInterface() override { return selected; }
  std::string GetDestination() override { return destination; }
  void SetSpeedRange(int minimum, int maximum, int position) override {
    speedMin = minimum;
    speedMax = maximum;
    speedPosition = position;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void ShowAbout() override { ++abouts; }

  bool Enabled(int id) const {
    const auto it = enabled.find(id);
    return it == enabled.end() || it->second;
  }
  std::string Text(int id) const {
    const auto it = texts.find(id);
    return it != texts.end() ? it->second : "(never set)";
  }

  std::map<int, std::string> texts;
  std::map<int, bool> enabled;
  std::vector<std::string> interfaces;
  int selected = -1;
  std::string destination = "225.70.70.70";
  int speedMin = 0, speedMax = 0, speedPosition = 0;
  std::vector<std::string> errors;
  int abouts = 0;
};

class VarnixLogicTest : public ::testing::Test {
 protected:
  void Start() {
    dialog = std::make_unique<CFakeVarnixDlg>(view, engine);
    ASSERT_TRUE(dialog->OnInitDialog());
  }
  void TearDown() override {
    if (dialog) dialog->OnDestroy();
  }
  // Hands the loss checker payload `number` of `length` bytes, as the receiver's thread would.
  void Deliver(unsigned long number, unsigned short length = 500) {
    const std::vector<unsigned char> bytes = TestPayload(number, length);
    dialog->OnData(bytes.data(), length, 0, 1, 1);
  }

  FakeEngine engine;
  FakeView view;
  std::unique_ptr<CFakeVarnixDlg> dialog;
};

TEST_F(VarnixLogicTest, StartUpFillsTheControlsAndPushesNoStatisticsWhileIdle) {
  Start();
  EXPECT_EQ(view.interfaces, (std::vector<std::string>{"10.11.12.13", "10.11.12.14"}));
  EXPECT_EQ(view.selected, 0);
  EXPECT_EQ(view.speedMin, 100);
  EXPECT_EQ(view.speedMax, 100000);
  EXPECT_EQ(view.speedPosition, 2048);
  EXPECT_EQ(view.Text(IDC_SPEED_LABEL), "Speed Limit (2048 Kbps)");
  EXPECT_TRUE(view.errors.empty());
  for (const VarnixStatistic& statistic : kVarnixStatistics)
    EXPECT_EQ(view.texts.count(statistic.id), 0u) << statistic.id;
  dialog->OnTimer(kVarnixTimerId);
  for (const VarnixStatistic& statistic : kVarnixStatistics)
    EXPECT_EQ(view.texts.count(statistic.id), 0u) << statistic.id;
  EXPECT_EQ(engine.sender.opens + engine.receiver.opens, 0);
}

TEST_F(VarnixLogicTest, StartUpFailsWhenEitherEngineObjectIsMissingAndReleasesTheOther) {
  const struct {
    bool sender, receiver;
  } cases[] = {{false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    FakeEngine local;
    FakeView localView;
    local.createSender = c.sender;
    local.createReceiver = c.receiver;
    CFakeVarnixDlg failing(localView, local);
    EXPECT_FALSE(failing.OnInitDialog());
    EXPECT_EQ(localView.errors, (std::vector<std::string>{"Create Sender & Receiver failed!"}));
    EXPECT_TRUE(localView.interfaces.empty());
    failing.OnDestroy();
    EXPECT_EQ(local.sender.releases, c.sender ? 1 : 0);
    EXPECT_EQ(local.receiver.releases, c.receiver ? 1 : 0);
  }
}

TEST_F(VarnixLogicTest, PayloadsAreNumberedAndSizedAndFilledWithTheirNumber) {
  const struct {
    unsigned long number;
    unsigned short length;
  } cases[] = {{0, 500}, {1, 501}, {500, 1000}, {501, 500}, {1002, 500}, {0x12345678, 776}};
  for (const auto& c : cases) {
    unsigned char buffer[1000];
    EXPECT_EQ(CVarnixDlg::FillPayload(c.number, buffer), c.length) << c.number;
    EXPECT_EQ(buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<unsigned long>(buffer[3]) << 24,
              c.number);
    for (int i = 4; i < 1000; ++i) ASSERT_EQ(buffer[i], c.number & 0xFF) << c.number << " @" << i;
  }
}

TEST_F(VarnixLogicTest, SendThreadHandsTheSenderConsecutivePayloadsAsWholeFrames) {
  engine.sender.acceptLimit = 502;
  engine.sender.paced = false;
  Start();
  dialog->OnSendClicked();
  ASSERT_TRUE(engine.sender.WaitRefused());
  dialog->OnSendClicked();

  std::lock_guard<std::mutex> lock(engine.sender.mutex);
  ASSERT_EQ(engine.sender.payloads.size(), 502u);
  double bytes = 0;
  for (size_t n = 0; n < engine.sender.payloads.size(); ++n) {
    const SentPayload& payload = engine.sender.payloads[n];
    ASSERT_EQ(payload.number, n);
    ASSERT_EQ(payload.length, n % 501 + 500) << n;
    ASSERT_TRUE(payload.restIsNumberLowByte) << n;
    ASSERT_EQ(payload.timeout, 0xFFFFFFFFul);
    ASSERT_EQ(payload.first, 1);
    ASSERT_EQ(payload.last, 1);
    ASSERT_EQ(payload.sync, 1);
    bytes += payload.length;
  }
  EXPECT_EQ(engine.sender.payloads[0].length, 500);
  EXPECT_EQ(engine.sender.payloads[500].length, 1000);
  EXPECT_EQ(engine.sender.payloads[501].length, 500);
  // The refused fragment is not counted.
  EXPECT_EQ(dialog->GetPayloadCount(), 502u);
  EXPECT_EQ(dialog->GetPayloadBytes(), bytes);
  EXPECT_EQ(view.Text(IDC_PAYLOAD_PACKETS), "502");
}

// Close drops what the sender still holds: Stop waits, within a bound, for its queue to empty.
TEST_F(VarnixLogicTest, SendStopLetsTheQueueDrainBeforeClosingWithinABound) {
  Start();
  dialog->OnHScroll(100);
  // The whole queue at 100 Kbps takes 1.3 s; thrice that and a second.
  EXPECT_EQ(dialog->DrainBoundMs(), 4798u);
  dialog->OnHScroll(2048);
  engine.sender.queued = 7;
  dialog->OnSendClicked();
  ASSERT_TRUE(engine.sender.WaitAccepted(1));
  dialog->OnSendClicked();
  EXPECT_EQ(engine.sender.closes, 1);
  EXPECT_EQ(engine.sender.queuedAtClose, 0);

  // A queue that never empties holds Stop no longer than the bound, and says what it holds.
  engine.sender.queued = 5;
  engine.sender.drains = false;
  dialog->OnSendClicked();
  ASSERT_TRUE(engine.sender.WaitAccepted(2));
  const DWORD start = GetTickCount();
  EXPECT_EQ(dialog->FinishSending(300), 5u);
  EXPECT_GE(GetTickCount() - start, 300u);
  EXPECT_TRUE(dialog->IsSending());  // the sender stays open until Stop
  dialog->OnSendClicked();
  EXPECT_EQ(engine.sender.closes, 2);
  EXPECT_EQ(engine.sender.queuedAtClose, 5);
}

TEST_F(VarnixLogicTest, ReportedLossesAreCountedApartFromSkippedNumbers) {
  Start();
  dialog->OnReceiveClicked();
  Deliver(0);
  dialog->OnDataLost(0, 1, 0);
  dialog->OnDataLost(0, 2, 0);
  Deliver(3);
  EXPECT_EQ(dialog->GetLostCount(), 2u);
  EXPECT_EQ(dialog->GetReportedLostCount(), 2u);
  dialog->OnDataLost(0, 4, 0);
  EXPECT_EQ(dialog->GetReportedLostCount(), 3u);
  dialog->OnTimer(kVarnixTimerId);
  EXPECT_EQ(dialog->GetFigures().reportedLostCount, 3u);
  dialog->OnReceiveClicked();
  dialog->OnReceiveClicked();
  EXPECT_EQ(dialog->GetReportedLostCount(), 0u);
}

TEST_F(VarnixLogicTest, ActivitiesOpenWithTheChosenInterfaceDestinationAndSpeed) {
  Start();
  view.selected = 1;
  view.destination = "239.1.2.3";
  dialog->OnHScroll(5000);
  EXPECT_EQ(view.Text(IDC_SPEED_LABEL), "Speed Limit (5000 Kbps)");
  dialog->OnReceiveClicked();
  dialog->OnSendClicked();

  const SenderOpenArgs& s = engine.sender.openArgs;
  EXPECT_EQ(s.local, "10.11.12.14");
  EXPECT_EQ(s.destination, "239.1.2.3");
  EXPECT_EQ(s.port, 8000);
  EXPECT_EQ(s.rate, 5000.0f);
  EXPECT_EQ(s.buffer, 30.0f);
  EXPECT_EQ(s.flush, 0);
  EXPECT_EQ(s.sync, 0);
  EXPECT_EQ(s.redundancy, 1.2f);
  EXPECT_EQ(s.maxPayload, 1000);
  EXPECT_EQ(s.groupSize, 32);
  const ReceiverOpenArgs& r = engine.receiver.openArgs;
  EXPECT_EQ(r.local, "10.11.12.14");
  EXPECT_EQ(r.group, "239.1.2.3");
  EXPECT_EQ(r.port, 8000);
  EXPECT_EQ(r.rate, 5000.0f);
  EXPECT_EQ(r.buffer, 30.0f);
  EXPECT_EQ(r.maxPayload, 1000);
  EXPECT_EQ(r.groupSize, 32);
}

TEST_F(VarnixLogicTest, AnEmptyInterfaceListOpensOnTheNoneAddress) {
  engine.interfaces.clear();
  engine.sender.openResult = 0;
  engine.receiver.openResult = 0;
  Start();
  dialog->OnSendClicked();
  dialog->OnReceiveClicked();
  EXPECT_EQ(engine.sender.openArgs.local, "255.255.255.255");
  EXPECT_EQ(engine.receiver.openArgs.local, "255.255.255.255");
}

TEST_F(VarnixLogicTest, LossCheckerCountsSkippedNumbersAndRestartsOnAnEarlierOne) {
  const struct {
    const char* name;
    std::vector<unsigned long> numbers;
    unsigned long received, lost, expected;
  } cases[] = {
      {"gap", {5, 6, 9}, 3, 2, 10},
      {"sender restarted", {10, 11, 3}, 1, 0, 4},
      {"restart then a gap", {10, 11, 3, 6}, 2, 2, 7},
      {"a repeat", {7, 8, 8}, 1, 0, 9},
      {"first payload in mid-stream", {1000, 1001, 1002}, 3, 0, 1003},
      {"large numbers", {0xFFFFFFF0ul, 0xFFFFFFF2ul}, 2, 1, 0xFFFFFFF3ul},
  };
  for (const auto& c : cases) {
    FakeEngine local;
    FakeView localView;
    CFakeVarnixDlg checker(localView, local);
    for (unsigned long number : c.numbers) {
      const std::vector<unsigned char> bytes = TestPayload(number, 600);
      checker.OnData(bytes.data(), 600, 0, 1, 1);
    }
    EXPECT_EQ(checker.GetReceivedCount(), c.received) << c.name;
    EXPECT_EQ(checker.GetLostCount(), c.lost) << c.name;
    EXPECT_EQ(checker.GetExpectedNumber(), c.expected) << c.name;
    EXPECT_EQ(checker.GetReceivedBytes(), 600.0 * c.numbers.size()) << c.name;
  }
}

TEST_F(VarnixLogicTest, FragmentsTooShortForANumberAreIgnored) {
  Start();
  Deliver(5);
  const unsigned char shortFragment[3] = {0xFF, 0xFF, 0xFF};
  dialog->OnData(shortFragment, 3, 0, 1, 1);
  dialog->OnData(shortFragment, 0, 0, 1, 1);
  Deliver(6);
  EXPECT_EQ(dialog->GetReceivedCount(), 2u);
  EXPECT_EQ(dialog->GetLostCount(), 0u);
  EXPECT_EQ(dialog->GetReceivedBytes(), 1000.0);
}

TEST_F(VarnixLogicTest, ReceiveStartResetsTheCountsAndStreamStartTheBytes) {
  Start();
  Deliver(5);
  Deliver(9);
  EXPECT_EQ(dialog->GetLostCount(), 3u);
  dialog->OnReceiveClicked();
  EXPECT_EQ(dialog->GetReceivedCount(), 0u);
  EXPECT_EQ(dialog->GetLostCount(), 0u);
  EXPECT_EQ(dialog->GetExpectedNumber(), 0u);
  EXPECT_EQ(dialog->GetReceivedBytes(), 1000.0);  // until the stream starts
  dialog->OnStreamStart(77, 0);
  EXPECT_EQ(dialog->GetReceivedBytes(), 0.0);
  Deliver(40);  // a late receiver sees no loss
  EXPECT_EQ(dialog->GetLostCount(), 0u);
}

// Sends 1002 payloads (751,500 bytes) and receives 256 of 1024 bytes (2^18) on a fixed clock.
class VarnixStatisticsTest : public VarnixLogicTest {
 protected:
  void Run(DWORD sendStart, DWORD receiveStart) {
    engine.sender.acceptLimit = 1002;
    engine.sender.paced = false;
    engine.sender.sentPackets = 1234;
    engine.sender.sentBytes = 786432;
    engine.receiver.pending = 3;
    engine.receiver.capacity = 1200;
    Start();
    engine.SetNow(receiveStart);
    dialog->OnReceiveClicked();
    engine.SetNow(sendStart);
    dialog->OnSendClicked();
    ASSERT_TRUE(engine.sender.WaitRefused());
    for (unsigned long n = 0; n < 256; ++n) Deliver(n, 1024);
  }
};

TEST_F(VarnixStatisticsTest, TextsFollowCountsAndElapsedTimeAcrossTheTickWrap) {
  const struct {
    DWORD sendStart, receiveStart, now;
  } cases[] = {
      {1000, 2000, 4000},
      {0xFFFFF830ul, 0xFFFFFC18ul, 1000},  // 3000 and 2000 ms across the wrap
  };
  for (const auto& c : cases) {
    Run(c.sendStart, c.receiveStart);
    engine.SetNow(c.now);
    dialog->OnTimer(kVarnixTimerId);
    EXPECT_EQ(view.Text(IDC_SEND_PACKETS), "1234");
    EXPECT_EQ(view.Text(IDC_PAYLOAD_PACKETS), "1002");
    EXPECT_EQ(view.Text(IDC_SEND_BANDWIDTH), "2.000 Mbps");
    EXPECT_EQ(view.Text(IDC_PAYLOAD_BANDWIDTH), "1.911 Mbps (95.56%)");
    EXPECT_EQ(view.Text(IDC_RECEIVED_PACKETS), "256");
    EXPECT_EQ(view.Text(IDC_LOST_PACKETS), "0");
    EXPECT_EQ(view.Text(IDC_RECEIVE_BANDWIDTH), "1.000 Mbps");
    EXPECT_EQ(view.Text(IDC_PENDING_GROUPS), "3 (0.25%)");
    dialog->OnDestroy();
    dialog.reset();
    engine.sender.refused = false;
    engine.sender.accepted = 0;
    view.texts.clear();
  }
}

TEST_F(VarnixStatisticsTest, ARefreshInTheStartingMillisecondLeavesTheBandwidthsAlone) {
  Run(5000, 5000);
  engine.SetNow(5000);
  dialog->OnTimer(kVarnixTimerId);
  EXPECT_EQ(view.Text(IDC_SEND_PACKETS), "1234");
  EXPECT_EQ(view.Text(IDC_RECEIVED_PACKETS), "256");
  EXPECT_EQ(view.Text(IDC_SEND_BANDWIDTH), "0.000 Mbps");
  EXPECT_EQ(view.Text(IDC_PAYLOAD_BANDWIDTH), "0.000 Mbps");
  EXPECT_EQ(view.Text(IDC_RECEIVE_BANDWIDTH), "0.000 Mbps");
  EXPECT_EQ(view.Text(IDC_PENDING_GROUPS), "3 (0.25%)");
}

TEST_F(VarnixStatisticsTest, ShareAndBacklogReadZeroWhenTheirWholeIsZero) {
  Run(1000, 1000);
  engine.sender.sentBytes = 0;
  engine.receiver.capacity = 0;
  engine.SetNow(2000);
  dialog->OnTimer(kVarnixTimerId);
  EXPECT_EQ(view.Text(IDC_SEND_BANDWIDTH), "0.000 Mbps");
  EXPECT_EQ(view.Text(IDC_PAYLOAD_BANDWIDTH), "5.733 Mbps (0.00%)");
  EXPECT_EQ(view.Text(IDC_PENDING_GROUPS), "3 (0.00%)");
}

TEST_F(VarnixStatisticsTest, StoppingShowsTheFinalValuesThenIdleRefreshesPushNothing) {
  Run(1000, 1000);
  engine.SetNow(4000);
  dialog->OnSendClicked();
  EXPECT_EQ(view.Text(IDC_PAYLOAD_BANDWIDTH), "1.911 Mbps (95.56%)");
  Deliver(256, 1024);
  dialog->OnReceiveClicked();
  EXPECT_EQ(view.Text(IDC_RECEIVED_PACKETS), "257");
  Deliver(300, 1024);  // the counts still move; the controls no longer do
  dialog->OnTimer(kVarnixTimerId);
  EXPECT_EQ(view.Text(IDC_RECEIVED_PACKETS), "257");
  EXPECT_EQ(dialog->GetStatisticText(IDC_RECEIVED_PACKETS), "258");
}

TEST_F(VarnixLogicTest, ButtonsToggleAndTheAddressControlsFollowBothActivities) {
  // Clicks on Send (S) and Receive (R), then the state of list, edit, slider and buttons.
  const struct {
    const char* clicks;
    bool list, edit, slider;
    const char* send;
    const char* receive;
  } cases[] = {
      {"S", false, false, false, "Stop", "Receive"},
      {"R", false, false, false, "Send", "Stop"},
      {"SS", true, true, true, "Send", "Receive"},
      {"RR", true, true, true, "Send", "Receive"},
      {"RS", false, false, false, "Stop", "Stop"},
      {"RSS", false, false, true, "Send", "Stop"},  // the slider comes back, list and edit not
      {"SRR", false, false, true, "Stop", "Receive"},
      {"SRSR", true, true, true, "Send", "Receive"},
      {"SRRR", false, false, false, "Stop", "Stop"},
  };
  for (const auto& c : cases) {
    FakeEngine local;
    FakeView localView;
    CFakeVarnixDlg dlg(localView, local);
    ASSERT_TRUE(dlg.OnInitDialog());
    for (const char* click = c.clicks; *click != '\0'; ++click) {
      if (*click == 'S')
        dlg.OnSendClicked();
      else
        dlg.OnReceiveClicked();
    }
    EXPECT_EQ(localView.Enabled(IDC_LOCAL_IP), c.list) << c.clicks;
    EXPECT_EQ(localView.Enabled(IDC_DEST_IP), c.edit) << c.clicks;
    EXPECT_EQ(localView.Enabled(IDC_SPEED), c.slider) << c.clicks;
    EXPECT_EQ(localView.Text(IDC_SEND), std::string(c.clicks).find('S') == std::string::npos
                                             ? "(never set)"
                                             : c.send)
        << c.clicks;
    EXPECT_EQ(dlg.IsSending(), std::string(c.send) == "Stop") << c.clicks;
    EXPECT_EQ(dlg.IsReceiving(), std::string(c.receive) == "Stop") << c.clicks;
    EXPECT_EQ(local.receiver.open, dlg.IsReceiving()) << c.clicks;
    dlg.OnDestroy();
  }
}

TEST_F(VarnixLogicTest, AFailedOpenIsReportedAndLeavesTheActivityStopped) {
  const struct {
    const char* name;
    bool senderFails;
    const char* running;  // the other activity, started first ("" for none)
    const char* message;
    bool list, slider;
  } cases[] = {
      {"send alone", true, "", "Open Sender failed!", true, true},
      {"receive alone", false, "", "Open Receiver failed!", true, true},
      {"send beside receive", true, "R", "Open Sender failed!", false, false},
      {"receive beside send", false, "S", "Open Receiver failed!", false, false},
  };
  for (const auto& c : cases) {
    FakeEngine local;
    FakeView localView;
    CFakeVarnixDlg dlg(localView, local);
    ASSERT_TRUE(dlg.OnInitDialog());
    if (std::string(c.running) == "R") dlg.OnReceiveClicked();
    if (std::string(c.running) == "S") dlg.OnSendClicked();
    (c.senderFails ? local.sender.openResult : local.receiver.openResult) = 0;
    if (c.senderFails)
      dlg.OnSendClicked();
    else
      dlg.OnReceiveClicked();
    ASSERT_EQ(localView.errors.size(), 1u) << c.name;
    EXPECT_EQ(localView.errors[0].rfind(c.message, 0), 0u) << localView.errors[0];
    EXPECT_NE(localView.errors[0].find("10.11.12.13"), std::string::npos) << localView.errors[0];
    if (c.senderFails) {
      EXPECT_FALSE(dlg.IsSending()) << c.name;
      EXPECT_EQ(localView.Text(IDC_SEND), "(never set)") << c.name;
      std::lock_guard<std::mutex> lock(local.sender.mutex);
      EXPECT_EQ(local.sender.sendCalls, 0u) << c.name;  // no send thread ran
    } else {
      EXPECT_FALSE(dlg.IsReceiving()) << c.name;
      EXPECT_EQ(localView.Text(IDC_RECEIVE), "(never set)") << c.name;
    }
    EXPECT_EQ(localView.Enabled(IDC_LOCAL_IP), c.list) << c.name;
    EXPECT_EQ(localView.Enabled(IDC_DEST_IP), c.list) << c.name;
    EXPECT_EQ(localView.Enabled(IDC_SPEED), c.slider) << c.name;

    // The next click tries again.
    (c.senderFails ? local.sender.openResult : local.receiver.openResult) = 1;
    if (c.senderFails)
      dlg.OnSendClicked();
    else
      dlg.OnReceiveClicked();
    EXPECT_TRUE(c.senderFails ? dlg.IsSending() : dlg.IsReceiving()) << c.name;
    EXPECT_EQ(c.senderFails ? local.sender.opens : local.receiver.opens, 2) << c.name;
    dlg.OnDestroy();
  }
}

TEST_F(VarnixLogicTest, ShutDownStopsBothActivitiesAndReleasesTheEngine) {
  Start();
  dialog->OnReceiveClicked();
  dialog->OnSendClicked();
  ASSERT_TRUE(engine.sender.WaitAccepted(10));
  dialog->OnDestroy();
  EXPECT_FALSE(dialog->IsSending());
  EXPECT_FALSE(dialog->IsReceiving());
  EXPECT_EQ(engine.sender.closes, 1);
  EXPECT_EQ(engine.receiver.closes, 1);
  EXPECT_EQ(engine.sender.releases, 1);
  EXPECT_EQ(engine.receiver.releases, 1);
  dialog->OnDestroy();  // a second destruction releases nothing twice
  EXPECT_EQ(engine.sender.releases, 1);
}

TEST_F(VarnixLogicTest, OnlyTheAboutCommandOpensTheAboutBox) {
  Start();
  const struct {
    unsigned int command;
    bool about;
  } cases[] = {{0x0010, true}, {0x001F, true}, {0x0020, false}, {0xF060, false}, {0, false}};
  for (const auto& c : cases) {
    const int before = view.abouts;
    EXPECT_EQ(dialog->OnSysCommand(c.command), c.about) << c.command;
    EXPECT_EQ(view.abouts - before, c.about ? 1 : 0) << c.command;
  }
}

}  // namespace

namespace {

// The chart's figures: rates over the last second from the logic's running totals, a new Send
// or stream starting afresh, and NaN where a side did not run.
TEST(VarnixHistory, RatesAreTakenOverTheLastSecondAndGapsWhereASideIsIdle) {
  const double MiB = 1024.0 * 1024.0;
  auto figures = [](DWORD tick, bool sending, double sendSeconds, double sent, double payload,
                    bool receiving, double receiveSeconds, double received, unsigned long lost,
                    int pending) {
    VarnixFigures f;
    f.tick = tick;
    f.sending = sending;
    f.sendSeconds = sendSeconds;
    f.sentBytes = sent;
    f.payloadBytes = payload;
    f.receiving = receiving;
    f.receiveSeconds = receiveSeconds;
    f.receivedBytes = received;
    f.lostCount = lost;
    f.pendingGroups = pending;
    return f;
  };
  const double nan = std::nan("");
  const struct {
    VarnixFigures in;
    VarnixSample out;
  } steps[] = {
      {figures(1000, true, 1.0, MiB / 8, MiB / 16, true, 1.0, MiB / 16, 2, 3), {1.0, 0.5, 0.5, 2, 3}},
      {figures(2000, true, 2.0, 3 * MiB / 8, MiB / 8, true, 2.0, 3 * MiB / 16, 5, 4), {2.0, 0.5, 1.0, 3, 4}},
      // Send stopped; a new stream restarted the receive time and bytes.
      {figures(3000, false, 0, 0, 0, true, 0.5, MiB / 32, 5, 1), {nan, nan, 0.5, 0, 1}},
      // A new Send: its first second counts from its start.
      {figures(4000, true, 0.5, MiB / 8, MiB / 16, false, 0, 0, 0, 0), {2.0, 1.0, nan, nan, nan}},
  };
  CVarnixHistory history(3);
  for (const auto& step : steps) {
    history.Add(step.in);
    const VarnixSample& got = history.Last();
    for (int s = 0; s < kVarnixSeriesCount; ++s) {
      const double want = VarnixSampleValue(step.out, s);
      const double value = VarnixSampleValue(got, s);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(value)) << "tick " << step.in.tick << " series " << s;
      else
        EXPECT_NEAR(value, want, 1e-9) << "tick " << step.in.tick << " series " << s;
    }
  }
  EXPECT_EQ(history.Samples().size(), 3u);
  EXPECT_NEAR(history.Samples().front().receivePayloadMbps, 1.0, 1e-9);
}

}  // namespace
