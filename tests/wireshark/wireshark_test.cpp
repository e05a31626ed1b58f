// The dissector decodes what the engine put on the wire: a sender and a receiver on one host's
// loopback, a quarter of the data datagrams dropped at the receiver so that repair rounds and
// requests happen, tcpdump capturing everything before the drop, tshark decoding it.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "gtest/gtest.h"
#include "net/ip_address.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "tests/netns/netns.h"

namespace {

constexpr unsigned short kPort = 47000;  // not the default, so the preference is exercised
constexpr unsigned short kGroupSize = 8;
constexpr unsigned short kMaxPayload = 1000;
constexpr int kFragments = 40;
constexpr size_t kFragmentSize = 600;  // one fragment per packet: two do not fit a block

// Sent last, to the port after the stream's three, to tell when the capture is complete.
constexpr char kMarker[] = "end of the kestrum capture";

bool WaitForMarker(const std::string& capture) {
  for (int i = 0; i < 300; ++i) {
    FILE* file = fopen(capture.c_str(), "rb");
    if (file != nullptr) {
      std::string content;
      char buffer[65536];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
      fclose(file);
      if (content.find(kMarker) != std::string::npos) return true;
    }
    usleep(100000);
  }
  return false;
}

std::string FragmentText(int n) {
  char head[32];
  snprintf(head, sizeof head, "fragment %03d ", n);
  std::string text(head);
  text.resize(kFragmentSize, '.');
  return text;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Runs a shell command and returns its standard output; status in *status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int result = pclose(pipe);
  if (status != nullptr) *status = result;
  return output;
}

bool Have(const char* tool) {
  int status = -1;
  Shell(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Counts what the receiver delivers; the receiver's thread calls it.
class Counter : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long streamId, unsigned long) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamId = streamId;
  }
  void OnData(const void*, unsigned short, unsigned long, int, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override {}
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(90), [&] { return m_count >= count; });
  }
  unsigned long StreamId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamId;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
  unsigned long m_streamId = 0;
};

// One decoded datagram: tshark's fields by name, several occurrences joined by ','.
using Row = std::map<std::string, std::string>;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

unsigned long Number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

// keyed: the stream is authenticated, and the dissector is told so by its preference.
void DecodeTheEnginesDatagrams(bool keyed) {
  KESTRUM_REQUIRE_NETNS();
  if (!Have("tshark") || !Have("tcpdump"))
    GTEST_SKIP() << "tshark or tcpdump is not installed (Debian packages tshark, tcpdump)";

  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddIsolatedHost();
  ASSERT_TRUE(network.Ok()) << network.Error();
  // The capture is taken on the sending host's own interface, which would see a segmented run
  // of datagrams whole, before it is cut: cut it before the interface, as a device without
  // segmentation offload does.
  ASSERT_TRUE(host.Ip({"link", "set", "lo", "gso_max_segs", "1"})) << network.Error();
  ASSERT_GE(host.AddDropRule("input", "udp dport " + std::to_string(kPort) +
                                          " numgen random mod 4 < 1"), 0)
      << network.Error();

  const std::string directory = Shell("mktemp -d | tr -d '\\n'");
  ASSERT_FALSE(directory.empty());
  const std::string capture = directory + "/engine.pcap";

  // tcpdump in the host's namespace; its first line is its process id, the next says it listens.
  // A short snapshot length and a large buffer: with the default length, the kernel's ring holds
  // only a few frames, and a capture that is not scheduled for a moment loses the rest.
  FILE* tcpdump = nullptr;
  long tcpdumpPid = 0;
  ASSERT_TRUE(host.Run([&] {
    tcpdump = popen(("sh -c 'echo $$; exec tcpdump -i lo -U --immediate-mode -s 2048 -B 16384 -n -w " + capture +
                     " udp portrange " + std::to_string(kPort) + "-" + std::to_string(kPort + 3) +
                     " 2>&1'").c_str(), "r");
  }));
  ASSERT_NE(tcpdump, nullptr);
  char line[512];
  ASSERT_NE(fgets(line, sizeof line, tcpdump), nullptr);
  tcpdumpPid = std::strtol(line, nullptr, 10);
  ASSERT_GT(tcpdumpPid, 0);
  ASSERT_NE(fgets(line, sizeof line, tcpdump), nullptr);
  ASSERT_NE(std::string(line).find("listening on lo"), std::string::npos) << line;

  Counter counter;
  bool delivered = false;
  bool strayDatagrams = false;
  ASSERT_TRUE(host.Run([&] {
    CSocketUtils::Initialize();
    IReliableMulticastReceiver* receiver = RMCreateReceiver(&counter, 0);
    IReliableMulticastSender* sender = RMCreateSender();
    const std::string key(32, 'k');
    if (keyed) {
      RMSetReceiverKey(receiver, key.data(), 32);
      RMSetSenderKey(sender, key.data(), 32);
    }
    // Redundancy 1.0: no parity burst, so every loss is repaired through a request.
    if (receiver->Open("127.0.0.1", "127.0.0.1", kPort, 4000, 2, kMaxPayload, kGroupSize) &&
        sender->Open("127.0.0.1", "127.0.0.1", kPort, 4000, 2, 1, 0, 1.0f, kMaxPayload, kGroupSize)) {
      for (int n = 0; n < kFragments; ++n) {
        const std::string text = FragmentText(n);
        sender->SendFragment(text.data(), static_cast<unsigned short>(text.size()), 10000, 1, 1, 1);
      }
      delivered = counter.WaitFor(kFragments);
      // Two datagrams that break the rules: a data packet shorter than its header, a request
      // whose length does not match its entry count.
      CUDPSocket stray;
      unsigned long sent = 0;
      const unsigned char shortData[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      unsigned char badRequest[15] = {0};
      badRequest[10] = 2;  // two entries claimed, one and a half present
      strayDatagrams =
          stray.Create(CIpAddress("127.0.0.1", 0)) &&
          stray.Send(shortData, sizeof shortData, sent, CIpAddress("127.0.0.1", kPort)) &&
          stray.Send(badRequest, sizeof badRequest, sent,
                     CIpAddress("127.0.0.1", static_cast<unsigned short>(kPort + 2))) &&
          stray.Send(kMarker, sizeof kMarker - 1, sent,
                     CIpAddress("127.0.0.1", static_cast<unsigned short>(kPort + 3)));
    }
    sender->Release();
    receiver->Release();
    CSocketUtils::Uninitialize();
  }));
  // Stopped once the marker, sent last, is in the file: nothing before it is left behind.
  const bool complete = WaitForMarker(capture);
  kill(static_cast<pid_t>(tcpdumpPid), SIGINT);
  std::string tcpdumpSummary;
  while (fgets(line, sizeof line, tcpdump) != nullptr) tcpdumpSummary += line;
  pclose(tcpdump);
  EXPECT_NE(tcpdumpSummary.find("\n0 packets dropped by kernel"), std::string::npos) << tcpdumpSummary;
  ASSERT_TRUE(delivered) << "the receiver did not get every fragment";
  ASSERT_TRUE(strayDatagrams) << "the two stray datagrams were not sent";
  ASSERT_TRUE(complete) << "tcpdump did not write the capture";

  const std::vector<std::string> fields = {
      "frame.number", "udp.dstport", "udp.length", "kestrum.kind", "kestrum.stream_id",
      "kestrum.sequence", "kestrum.group_id", "kestrum.index", "kestrum.parity_number",
      "kestrum.parity", "kestrum.fragment.length", "kestrum.fragment.first",
      "kestrum.fragment.last", "kestrum.fragment.final", "kestrum.fragment.data",
      "kestrum.send_time", "kestrum.round_id", "kestrum.next_group_id", "kestrum.entry_count",
      "kestrum.entry.group_id", "kestrum.entry.needed", "kestrum.trailer.counter",
      "kestrum.trailer.tag", "_ws.expert.message"};
  std::string command = "tshark -n -X lua_script:" KESTRUM_DISSECTOR " -o kestrum.base_port:" +
                        std::to_string(kPort) + " -o kestrum.group_size:" +
                        std::to_string(kGroupSize) +
                        (keyed ? " -o kestrum.authenticated:TRUE" : "") + " -r " + capture +
                        " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& field : fields) command += " -e " + field;
  int status = -1;
  const std::string decoded = Shell(command + " 2>" + directory + "/tshark.err", &status);
  const std::string errors = Shell("cat " + directory + "/tshark.err");
  Shell("rm -rf " + directory);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;

  std::vector<Row> rows;
  for (const std::string& text : Split(decoded, '\n')) {
    if (text.empty()) continue;
    const std::vector<std::string> values = Split(text, '\t');
    Row row;
    for (size_t i = 0; i < fields.size(); ++i) row[fields[i]] = i < values.size() ? values[i] : "";
    rows.push_back(row);
  }
  // What was decoded, in short, for a failure's message.
  std::string outline;
  for (const Row& row : rows)
    outline += row.at("frame.number") + " " + row.at("udp.dstport") + " " +
               row.at("udp.length") + " " + row.at("kestrum.kind") + " " +
               row.at("_ws.expert.message") + "\n";
  SCOPED_TRACE(outline);

  const unsigned long stream = counter.StreamId();
  std::set<unsigned long> sequences;
  std::set<std::string> fragments;
  std::map<unsigned long, unsigned long> statusTimeByRound, statusNextByRound;
  size_t requests = 0, parity = 0, malformed = 0;
  std::set<std::string> counters;
  for (const Row& row : rows) {
    const std::string& kind = row.at("kestrum.kind");
    const unsigned long port = Number(row.at("udp.dstport"));
    if (port == kPort + 3u) continue;  // the marker
    SCOPED_TRACE("frame " + row.at("frame.number") + ", " + kind);
    if (!row.at("_ws.expert.message").empty()) {
      ++malformed;
      continue;
    }
    ASSERT_FALSE(kind.empty()) << "a datagram of the stream was not decoded";
    EXPECT_EQ(Number(row.at("kestrum.stream_id")), stream);
    // Every datagram of a keyed stream has its own counter (the sender's and the receiver's
    // counters start far apart) and a 16-byte tag.
    EXPECT_EQ(row.at("kestrum.trailer.tag").size(), keyed ? 32u : 0u);
    if (keyed) {
      EXPECT_TRUE(counters.insert(row.at("kestrum.trailer.counter")).second) << "counter twice";
    }
    if (port == kPort) {
      ASSERT_TRUE(kind == "data" || kind == "flush" || kind == "parity");
      EXPECT_TRUE(sequences.insert(Number(row.at("kestrum.sequence"))).second) << "sequence twice";
      const unsigned long index = Number(row.at("kestrum.index"));
      EXPECT_EQ(kind == "parity", index >= kGroupSize);
      if (kind == "parity") {
        ++parity;
        EXPECT_EQ(Number(row.at("kestrum.parity_number")), index - kGroupSize);
        // The longest block of the group: one fragment with its header.
        EXPECT_EQ(row.at("kestrum.parity").size(), 2 * (kFragmentSize + 2));
      } else if (kind == "data") {
        EXPECT_EQ(row.at("kestrum.fragment.length"), std::to_string(kFragmentSize));
        EXPECT_EQ(row.at("kestrum.fragment.first"), "1");
        EXPECT_EQ(row.at("kestrum.fragment.last"), "1");
        EXPECT_EQ(row.at("kestrum.fragment.final"), "1");
        fragments.insert(row.at("kestrum.fragment.data"));
      }
    } else if (port == kPort + 1) {
      ASSERT_EQ(kind, "status");
      const unsigned long round = Number(row.at("kestrum.round_id"));
      EXPECT_EQ(statusTimeByRound.count(round), 0u) << "round opened twice";
      statusTimeByRound[round] = Number(row.at("kestrum.send_time"));
      statusNextByRound[round] = Number(row.at("kestrum.next_group_id"));
    } else {
      ASSERT_EQ(port, kPort + 2u);
      ASSERT_EQ(kind, "request");
      ++requests;
      // A request echoes the round and send time of the status packet it answers and names
      // groups before that packet's next group, each needing 1 to k packets, in order.
      const unsigned long round = Number(row.at("kestrum.round_id"));
      ASSERT_EQ(statusTimeByRound.count(round), 1u);
      EXPECT_EQ(Number(row.at("kestrum.send_time")), statusTimeByRound[round]);
      const std::vector<std::string> groups = Split(row.at("kestrum.entry.group_id"), ',');
      const std::vector<std::string> needed = Split(row.at("kestrum.entry.needed"), ',');
      EXPECT_EQ(Number(row.at("kestrum.entry_count")), groups.size());
      ASSERT_EQ(groups.size(), needed.size());
      for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_LT(Number(groups[i]), statusNextByRound[round]);
        if (i > 0) {
          EXPECT_GT(Number(groups[i]), Number(groups[i - 1]));
        }
        EXPECT_GE(Number(needed[i]), 1u);
        EXPECT_LE(Number(needed[i]), kGroupSize);
      }
    }
  }
  // Every data packet was captured once with its own sequence number, and the fragments are
  // exactly the ones sent (repairs repeat some).
  ASSERT_FALSE(sequences.empty());
  EXPECT_EQ(*sequences.rbegin() + 1, sequences.size());
  std::set<std::string> sent;
  for (int n = 0; n < kFragments; ++n) sent.insert(Hex(FragmentText(n)));
  EXPECT_EQ(fragments, sent);
  EXPECT_GE(statusTimeByRound.size(), 1u);
  EXPECT_GE(requests, 1u);
  EXPECT_GE(parity, 1u) << "no repair was sent as parity";
  EXPECT_EQ(malformed, 2u) << "the short data packet and the bad request";
}

TEST(WiresharkDissector, DecodesTheEnginesDatagramsAsTheyWereSent) { DecodeTheEnginesDatagrams(false); }

TEST(WiresharkDissector, ShowsTheCounterAndTagOfAnAuthenticatedStream) { DecodeTheEnginesDatagrams(true); }

}  // namespace
