// The headless front end: its options, and the Varnix program itself sending and receiving in
// a private network namespace (never on a real interface).
#include "console/varnix_headless.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/netns/netns.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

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
                             "--speed KBPS", "--send", "--receive", "--seconds N", "--json", "--key-file PATH",
                             "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

#if defined(VARNIX_PATH) && !defined(_WIN32)

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs Varnix with the arguments inside the host's namespace; standard error joins the output,
// or is dropped.
RunResult RunVarnix(const kestrum::netns::Host& host, const std::string& arguments,
                    bool withErrors = true) {
  RunResult result;
  // The bound only guards against a hung program; a run takes a few seconds.
  const std::string command = "timeout -s KILL 120 '" VARNIX_PATH "' " + arguments +
                              (withErrors ? " 2>&1" : " 2>/dev/null");
  const bool ran = host.Run([&] {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  if (!ran) result.output = "could not enter the namespace";
  return result;
}

unsigned long Count(const std::string& text, const char* pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return 0xFFFFFFFFul;
  return std::stoul(match[1]);
}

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
  const std::string good = ::testing::TempDir() + "varnix-good.key";
  const std::string bad = ::testing::TempDir() + "varnix-short.key";
  for (const auto& file : {std::make_pair(good, std::string(32, 'K')), std::make_pair(bad, std::string(15, 'Q'))}) {
    FILE* f = std::fopen(file.first.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.second.data(), 1, file.second.size(), f);
    std::fclose(f);
  }
  const RunResult run = RunVarnix(host, "--headless --interface " + host.Address() +
                                            " --seconds 3 --key-file " + good);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GT(Count(run.output, R"(received (\d+) payloads)"), 100u) << run.output;
  EXPECT_EQ(Count(run.output, R"(lost (\d+) payloads)"), 0u) << run.output;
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
  const unsigned long sent = Count(run.output, R"(sent (\d+) payloads)");
  const unsigned long received = Count(run.output, R"(received (\d+) payloads)");
  const unsigned long lost = Count(run.output, R"(lost (\d+) payloads)");
  EXPECT_GT(sent, 100u);
  EXPECT_GT(received, 100u);
  EXPECT_LE(received, sent);
  EXPECT_EQ(lost, 0u);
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
    EXPECT_EQ(line.rfind(R"({"type":"second","second":)" + std::to_string(second) + R"(,"send":{"packets":)", 0), 0u) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("repair_packets_per_round":[0-9.]+,)"))) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("peak_pending_groups":\d+,"lost_groups":\d+,)"))) << line;
    EXPECT_EQ(line.back(), '}');
  }
  const std::string& summary = lines[kSeconds + 1];
  EXPECT_EQ(summary.rfind(R"({"type":"summary",)", 0), 0u);
  EXPECT_GT(Count(summary, R"("repair_packets":(\d+))"), 0u);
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
