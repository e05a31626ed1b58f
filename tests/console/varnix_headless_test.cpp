// The headless front end: its options, and the Varnix program itself sending and receiving in
// a private network namespace (never on a real interface).
#include "console/varnix_headless.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/console/run_varnix.h"
#include "tests/netns/netns.h"


namespace {

TEST(VarnixHeadlessOptions, ParsesTheDocumentedOptionsAndRejectsTheRest) {
  const struct {
    std::vector<const char*> args;
    bool ok;
    const char* interfaceAddress;
    const char* destination;
    int speed;
    bool send, receive;
    int seconds;
    bool json = false;
    const char* keyFile = "";
  } cases[] = {
      {{"--headless"}, true, "", "225.70.70.70", 2048, true, true, 0},
      {{"--headless", "--send"}, true, "", "225.70.70.70", 2048, true, false, 0},
      {{"--headless", "--receive", "--seconds", "3"}, true, "", "225.70.70.70", 2048, false, true, 3},
      {{"--headless", "--interface", "10.1.2.3", "--destination=239.9.9.9", "--speed", "100",
        "--send", "--receive", "--seconds=10"},
       true, "10.1.2.3", "239.9.9.9", 100, true, true, 10},
      {{"--headless", "--speed", "100000"}, true, "", "225.70.70.70", 100000, true, true, 0},
      {{"--headless", "--json", "--send"}, true, "", "225.70.70.70", 2048, true, false, 0, true},
      {{"--headless", "--key-file", "/etc/varnix.key"}, true, "", "225.70.70.70", 2048, true, true, 0,
       false, "/etc/varnix.key"},
      {{"--headless", "--key-file="}, false, "", "", 0, false, false, 0},
      {{"--headless", "--json=yes"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--speed", "99"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--speed", "100001"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--speed", "2k"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--seconds", "0"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--seconds"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--interface", ""}, false, "", "", 0, false, false, 0},
      {{"--headless", "--interface", "eth0"}, false, "", "", 0, false, false, 0},
      // A destination that does not parse is a bad option, before anything opens.
      {{"--headless", "--destination", "225.70.70"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--destination", "225.70.70.256"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--destination=225.70.70.70x"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--destination", "group"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--chart", "run.jpg"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--chart"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--send=1"}, false, "", "", 0, false, false, 0},
      {{"--headless", "--verbose"}, false, "", "", 0, false, false, 0},
      {{"--send"}, false, "", "", 0, false, false, 0},  // not headless
  };
  for (const auto& c : cases) {
    VarnixHeadlessOptions options;
    std::string error;
    const bool ok = ParseVarnixHeadlessOptions(static_cast<int>(c.args.size()), c.args.data(),
                                               options, error);
    std::string joined;
    for (const char* arg : c.args) joined += std::string(arg) + " ";
    ASSERT_EQ(ok, c.ok) << joined << error;
    if (!ok) {
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_FALSE(options.help) << joined;
    EXPECT_EQ(options.interfaceAddress, c.interfaceAddress) << joined;
    EXPECT_EQ(options.destination, c.destination) << joined;
    EXPECT_EQ(options.speed, c.speed) << joined;
    EXPECT_EQ(options.send, c.send) << joined;
    EXPECT_EQ(options.receive, c.receive) << joined;
    EXPECT_EQ(options.seconds, c.seconds) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
    EXPECT_EQ(options.keyFile, c.keyFile) << joined;
  }
}

TEST(VarnixHeadlessOptions, HelpNeedsNothingElseAndTheUsageNamesEveryOption) {
  const char* args[] = {"--help"};
  VarnixHeadlessOptions options;
  std::string error;
  ASSERT_TRUE(ParseVarnixHeadlessOptions(1, args, options, error)) << error;
  EXPECT_TRUE(options.help);
  const std::string usage = VarnixHeadlessUsage();
  for (const char* option : {"--headless", "--interface ADDR", "--destination GROUP",
                             "--speed KBPS", "--send", "--receive", "--seconds N", "--json",
                             "--chart FILE", "--key-file PATH", "--help", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(VarnixHeadlessOptions, NoOptionsMeanTheDialogAndTheChartTakesPngOrSvg) {
  VarnixHeadlessOptions options;
  std::string error;
  ASSERT_TRUE(ParseVarnixHeadlessOptions(0, nullptr, options, error)) << error;
  EXPECT_FALSE(options.headless || options.help || options.version);
  const char* version[] = {"--version"};
  ASSERT_TRUE(ParseVarnixHeadlessOptions(1, version, options, error)) << error;
  EXPECT_TRUE(options.version);
  EXPECT_EQ(VarnixVersionText().rfind("Varnix ", 0), 0u);
  for (const char* file : {"run.png", "out/run.SVG"}) {
    const char* args[] = {"--headless", "--chart", file};
    ASSERT_TRUE(ParseVarnixHeadlessOptions(3, args, options, error)) << error;
    EXPECT_EQ(options.chart, file);
  }
}

// The verdict at the end of a run: what was handed to the sender against what was delivered,
// and what the receiver reported lost.
TEST(VarnixVerdict, NamesWhatNeverArrivedAndFailsUnlessEverythingIsAccountedFor) {
  const struct {
    bool send, receive;
    unsigned long sent, dropped, received, skipped, reported;
    unsigned long neverArrived, unreported;
    int status;
  } cases[] = {
      {true, true, 822, 0, 822, 0, 0, 0, 0, kVarnixExitOk},
      // The lossy run that read as lossless: nothing skipped, the rest stuck in the ring.
      {true, true, 822, 0, 481, 0, 0, 341, 341, kVarnixExitLost},
      {true, true, 822, 0, 800, 22, 22, 22, 0, kVarnixExitLost},
      {true, true, 822, 0, 800, 22, 10, 22, 12, kVarnixExitLost},
      {true, true, 822, 16, 806, 0, 0, 16, 16, kVarnixExitLost},  // dropped at Close
      {true, true, 100, 0, 0, 0, 0, 100, 100, kVarnixExitLost},
      {false, true, 0, 0, 0, 0, 0, 0, 0, kVarnixExitNothingReceived},
      {false, true, 0, 0, 50, 0, 0, 0, 0, kVarnixExitOk},
      {false, true, 0, 0, 50, 3, 3, 0, 0, kVarnixExitLost},
      {true, false, 900, 0, 0, 0, 0, 0, 0, kVarnixExitOk},
      {true, false, 900, 4, 0, 0, 0, 0, 0, kVarnixExitLost},
  };
  for (const auto& c : cases) {
    const VarnixVerdict verdict =
        JudgeVarnixRun(c.send, c.receive, c.sent, c.dropped, c.received, c.skipped, c.reported);
    SCOPED_TRACE(testing::Message() << c.sent << " sent, " << c.received << " received, "
                                    << c.reported << " reported");
    EXPECT_EQ(verdict.known, c.send && c.receive);
    EXPECT_EQ(verdict.neverArrived, c.neverArrived);
    EXPECT_EQ(verdict.reportedLost, c.reported);
    EXPECT_EQ(verdict.unreported, c.unreported);
    EXPECT_EQ(verdict.status, c.status);
  }
}

#if defined(VARNIX_PATH) && !defined(_WIN32)

class VarnixProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTRUM_REQUIRE_NETNS(); }
};

// A key file of 16 to 64 bytes authenticates the stream; another length is a bad option, and no
// message shows the key.
TEST_F(VarnixProgramTest, AKeyFileAuthenticatesTheStream) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();
  // Named by the process, so that two builds' runs side by side keep their own files.
  const std::string prefix = ::testing::TempDir() + "varnix-" + std::to_string(getpid());
  const std::string good = prefix + "-good.key";
  const std::string bad = prefix + "-short.key";
  for (const auto& file : {std::make_pair(good, std::string(32, 'K')), std::make_pair(bad, std::string(15, 'Q'))}) {
    FILE* f = std::fopen(file.first.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.second.data(), 1, file.second.size(), f);
    std::fclose(f);
  }
  const RunResult run = RunVarnix(host, "--headless --interface " + host.Address() +
                                            " --seconds 3 --key-file " + good);
  // Status 0: nothing skipped, reported lost or left undelivered.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GT(Count(run.output, R"(received (\d+) payloads)"), 100u) << run.output;
  EXPECT_EQ(run.output.find("KKKKKKKK"), std::string::npos);
  const RunResult refused = RunVarnix(host, "--headless --interface " + host.Address() +
                                                " --seconds 1 --key-file " + bad);
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("16 to 64 bytes"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("QQQQQQQQ"), std::string::npos);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST_F(VarnixProgramTest, SendsAndReceivesInANamespaceWithoutLoss) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();

  const RunResult run = RunVarnix(host, "--headless --interface " + host.Address() +
                                            " --speed 4096 --seconds 4");
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("interface " + host.Address()), std::string::npos);
  // One line a second for each side, with the dialog's captions.
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(R"(\[ +4 s\] send: +Total Send Packets: \d+, Payload Packets: \d+, )"
                             R"(Total Bandwidth: [0-9.]+ Mbps, Payload Bandwidth: [0-9.]+ Mbps \()")));
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(R"(\[ +4 s\] receive: +Total Received Packets: \d+, )"
                             R"(Total Lost Packets: 0, Payload Bandwidth: [0-9.]+ Mbps, )"
                             R"(Pending Groups: \d+ \()")));
  // Beside them, the engine's repair traffic and ring.
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(R"(\[ +4 s\] repair: +rounds \d+, repair packets \d+, [0-9.]+ per round)")));
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(R"(\[ +4 s\] ring: +\d+ of [1-9]\d* groups \([0-9.]+%\), peak \d+ )"
                             R"(\([0-9.]+%\), lost groups 0 \(0 packets\))")));
  // Stop lets the sender's queue drain before it closes: every payload handed over arrives.
  const unsigned long sent = Count(run.output, R"(sent (\d+) payloads)");
  const unsigned long received = Count(run.output, R"(received (\d+) payloads)");
  EXPECT_GT(sent, 100u);
  EXPECT_EQ(received, sent);
  EXPECT_NE(run.output.find("; 0 never arrived; lost 0 reported, 0 unreported; 0 payload numbers "
                            "skipped"),
            std::string::npos);
}

// What a user or a script sees at the end: a bad option before anything opens, and losses that
// the receiver never saw counted all the same.
TEST_F(VarnixProgramTest, VerdictsDoNotHideLoss) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();
  const std::string on = " --interface " + host.Address();

  // Without a display (and no offscreen platform asked for): these never start Qt.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  for (const char* arguments : {"--version", "--help", "--bogus", "--send",
                                "--headless --destination 225.70.70"}) {
    const RunResult run = RunVarnix(host, arguments);
    SCOPED_TRACE(std::string(arguments) + ": " + run.output);
    const bool good = std::string(arguments).rfind("--version", 0) == 0 ||
                      std::string(arguments).rfind("--help", 0) == 0;
    EXPECT_EQ(run.status, good ? kVarnixExitOk : kVarnixExitUsage);
    EXPECT_EQ(run.output.find("Summary"), std::string::npos);
  }

  // Nobody sends: a receive-only run that received nothing fails.
  RunResult run = RunVarnix(host, "--headless --receive --seconds 2" + on);
  EXPECT_EQ(run.status, kVarnixExitNothingReceived) << run.output;

  // Every datagram to the data port dropped on the way in: nothing is delivered, nothing is
  // reported lost (no group ever started), and everything sent never arrived.
  ASSERT_GE(host.AddDropRule("input", "udp dport 8000"), 0) << network.Error();
  run = RunVarnix(host, "--headless --json --seconds 2" + on, false);
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.status, kVarnixExitLost);
  const unsigned long sent = Count(run.output, R"("sent_payloads_total":(\d+))");
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(Count(run.output, R"("received_payloads_total":(\d+))"), 0u);
  EXPECT_EQ(Count(run.output, R"("never_arrived_payloads_total":(\d+))"), sent);
  EXPECT_EQ(Count(run.output, R"("lost_unreported_payloads_total":(\d+))") +
                Count(run.output, R"("lost_reported_payloads_total":(\d+))"),
            sent);
  EXPECT_EQ(Count(run.output, R"("exit_status":(\d+))"), static_cast<unsigned long>(kVarnixExitLost));
}

// With a fifth of the data datagrams dropped, groups need repairs beyond their parity; the first
// repair round comes some 2 s in, before round trips are measured. The JSON lines show the
// repairs: a start object, one object per second and a summary, nothing else.
TEST_F(VarnixProgramTest, JsonGivesOneObjectPerSecondAndASummaryWithTheRepairs) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();
  if (host.AddDropRule("input", "udp dport 8000 numgen random mod 5 < 1") < 0)
    GTEST_SKIP() << "cannot drop datagrams here (nftables): " << network.Error();

  const RunResult run = RunVarnix(host, "--headless --json --interface " + host.Address() +
                                            " --seconds 6",
                                  false);
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status;
  std::vector<std::string> lines;
  std::istringstream stream(run.output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  constexpr int kSeconds = 6;
  ASSERT_EQ(lines.size(), kSeconds + 2u);
  EXPECT_EQ(lines[0].rfind(R"({"type":"start",)", 0), 0u);
  for (int second = 1; second <= kSeconds; ++second) {
    const std::string& line = lines[static_cast<size_t>(second)];
    EXPECT_EQ(line.rfind(R"({"type":"second","second":)" + std::to_string(second) + R"(,"send":{"packets_total":)", 0), 0u) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("repair_packets_per_round":[0-9.]+,)"))) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("payload_mbps_last_second":[0-9.]+,"lost_packets_per_second":[0-9.]+,"pending_groups_now":\d+,)"))) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("peak_pending_groups_last_second":\d+,"lost_groups_total":\d+})"))) << line;
    EXPECT_EQ(line.back(), '}');
  }
  const std::string& summary = lines[kSeconds + 1];
  EXPECT_EQ(summary.rfind(R"({"type":"summary",)", 0), 0u);
  EXPECT_GT(Count(summary, R"("repair_packets_total":(\d+))"), 0u);
  EXPECT_NE(Count(summary, R"("exit_status":(\d+)})"), 0xFFFFFFFFul);
}

TEST_F(VarnixProgramTest, AFailedOpenEndsWithAClearMessageAndANonZeroStatus) {
  kestrum::netns::TestNetwork network;
  // Only a loopback interface: the list is empty and the activities open on 255.255.255.255.
  kestrum::netns::Host& host = network.AddIsolatedHost();
  ASSERT_TRUE(network.Ok()) << network.Error();

  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"--headless --seconds 2", "Varnix: Open Receiver failed!"},
      {"--headless --send --seconds 2", "Varnix: Open Sender failed!"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunVarnix(host, c.arguments);
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.status, kVarnixExitEngineFailed);
    EXPECT_NE(run.output.find(c.message), std::string::npos);
    EXPECT_NE(run.output.find("255.255.255.255"), std::string::npos);
    EXPECT_EQ(run.output.find("Summary"), std::string::npos);
  }
}

TEST_F(VarnixProgramTest, AnAddressThatIsNoInterfaceIsABadOption) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();
  const RunResult run = RunVarnix(host, "--headless --interface 10.255.0.9 --seconds 1");
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.status, kVarnixExitUsage);
  EXPECT_NE(run.output.find("10.255.0.9 is not one of this machine's multicast interfaces (" +
                            host.Address() + ")"),
            std::string::npos);
}

#endif

}  // namespace
