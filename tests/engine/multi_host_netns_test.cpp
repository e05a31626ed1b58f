// One sender and four receivers on a private bridge in network namespaces, sending to a
// multicast group; each receiver's link loses datagrams at random (1, 5, 10 and 20 %) by
// nftables rules in its own namespace. Every receiver gets the whole transfer, and the sender's
// repair traffic is what the neediest receiver of each round asked for, not the sum.
#include "tests/engine/switched_hosts.h"

#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(MultiHost, NeedsNetworkNamespaces) { KESTRUM_REQUIRE_NETNS(); }

#else

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/request_capture.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPort = 8000;
constexpr char kGroup[] = "239.192.17.1";
constexpr unsigned short kPayload = 1400;
constexpr unsigned short kGroupSize = 32;
constexpr float kRateKbps = 48828.0f;  // 50 Mbit/s
constexpr float kBufferSeconds = 5.0f;
constexpr uint32_t kFragments = 37472;  // 52.5 MB, whole groups of one fragment per packet

// Fragment n: its number, then 1396 bytes of a fixed random table from an offset given by n.
class StreamContent {
 public:
  StreamContent() : m_Table(Pattern(1 << 16, 77)) {}
  void Fill(uint32_t n, uint8_t* out) const {
    memcpy(out, &n, 4);
    memcpy(out + 4, m_Table.data() + Offset(n), kPayload - 4);
  }
  bool Matches(uint32_t n, const uint8_t* data, size_t length) const {
    uint32_t number;
    memcpy(&number, data, 4);
    return length == kPayload && number == n &&
           memcmp(data + 4, m_Table.data() + Offset(n), kPayload - 4) == 0;
  }

 private:
  static size_t Offset(uint32_t n) { return (n * 7919u) % ((1u << 16) - kPayload); }
  Bytes m_Table;
};

// Checks the stream as it arrives, without keeping it.
class Verifier final : public IReliableMulticastReceiver::ICallback {
 public:
  explicit Verifier(const StreamContent& content) : m_Content(content) {}
  void OnStreamStart(unsigned long, unsigned long) override { ++m_nStarts; }
  void OnData(const void* data, unsigned short length, unsigned long, int first, int last) override {
    if (m_sError.empty() && (!first || !last || !m_Content.Matches(m_dwNext, static_cast<const uint8_t*>(data), length)))
      m_sError = "fragment " + std::to_string(m_dwNext) + " differs or is out of order";
    ++m_dwNext;
    delivered.Add();
  }
  void OnDataLost(unsigned short group, unsigned char index, unsigned long) override {
    if (m_sError.empty()) m_sError = "lost group " + std::to_string(group) + " index " + std::to_string(index);
    ++m_nLost;
  }
  // Read after the receiver closed.
  std::string Error() const { return m_sError; }
  int Starts() const { return m_nStarts; }
  int Lost() const { return m_nLost; }
  Progress delivered;

 private:
  const StreamContent& m_Content;
  uint32_t m_dwNext = 0;
  int m_nStarts = 0, m_nLost = 0;
  std::string m_sError;
};

TEST(MultiHost, LossyLinksDeliverEverythingAndRepairsFollowTheNeediestReceiver) {
  KESTRUM_REQUIRE_DROP_RULES();
  SwitchedHosts hosts(5);
  ASSERT_TRUE(hosts.Ok()) << hosts.Error();
  Host& senderHost = hosts[0];
  const int lossPercent[] = {1, 5, 10, 20};
  std::vector<Host*> receiverHosts;
  for (int i = 0; i < 4; ++i) receiverHosts.push_back(&hosts[1 + i]);
  const std::string dataPorts = "{ " + std::to_string(kPort) + ", " + std::to_string(StatusPort(kPort)) + " }";
  for (int i = 0; i < 4; ++i) {
    const std::string random = " numgen random mod 100 < " + std::to_string(lossPercent[i]);
    ASSERT_GE(receiverHosts[i]->AddDropRule("input", "udp dport " + dataPorts + random), 0) << hosts.Error();
    ASSERT_GE(receiverHosts[i]->AddDropRule("output", "udp dport " + std::to_string(RequestPort(kPort)) + random), 0)
        << hosts.Error();
  }

  DebugCapture trace;
  const StreamContent content;
  std::vector<std::unique_ptr<Verifier>> verifiers;
  std::vector<IReliableMulticastReceiver*> receivers;
  for (int i = 0; i < 4; ++i) {
    verifiers.push_back(std::make_unique<Verifier>(content));
    receivers.push_back(RMCreateReceiver(verifiers.back().get(), 0));
    ASSERT_NE(receivers.back(), nullptr);
  }
  IReliableMulticastSender* sender = RMCreateSender();
  ASSERT_NE(sender, nullptr);
  RequestCapture capture(RequestPort(kPort), 1.2f);

  int opened = 0;
  for (int i = 0; i < 4; ++i) {
    receiverHosts[i]->Run([&] {
      opened += receivers[i]->Open(receiverHosts[i]->Address().c_str(), kGroup, kPort, kRateKbps,
                                   kBufferSeconds, kPayload, kGroupSize);
    });
  }
  bool captureOpen = false;
  senderHost.Run([&] {
    captureOpen = capture.Open();
    opened += sender->Open(senderHost.Address().c_str(), kGroup, kPort, kRateKbps, kBufferSeconds, 0, 0,
                           1.2f, kPayload, kGroupSize);
  });
  ASSERT_TRUE(captureOpen);
  capture.Start();

  bool queued = opened == 5;
  Bytes fragment(kPayload);
  for (uint32_t n = 0; queued && n < kFragments; ++n) {
    content.Fill(n, fragment.data());
    queued = sender->SendFragment(fragment.data(), kPayload, INFINITE, 1, 1, 0) == 1;
  }
  // Some 13 s of wire time; the bound is for a loaded machine and a sanitizer build.
  std::vector<bool> complete;
  const DWORD start = GetTickCount();
  for (auto& v : verifiers) {
    const DWORD spent = GetTickCount() - start;
    complete.push_back(queued && spent < 240000 && v->delivered.WaitAtLeast(kFragments, 240000 - spent));
  }
  const unsigned long sentPackets = sender->GetSentPacketCount();

  capture.Stop();
  senderHost.Run([&] { sender->Release(); });
  for (int i = 0; i < 4; ++i) receiverHosts[i]->Run([&] { receivers[i]->Release(); });
  ASSERT_EQ(opened, 5);
  ASSERT_TRUE(queued);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("receiver at " + std::to_string(lossPercent[i]) + " % loss");
    EXPECT_TRUE(complete[i]) << verifiers[i]->delivered.Get() << " of " << kFragments;
    EXPECT_EQ(verifiers[i]->Error(), "");
    EXPECT_EQ(verifiers[i]->Starts(), 1);
    EXPECT_EQ(verifiers[i]->Lost(), 0);
  }
  // The loss each receiver counted by sequence number shows its rule at work (a loaded machine
  // may add overflow losses, so only the lower bounds are firm).
  std::vector<double> ratios;
  const std::string text = trace.Text();
  for (size_t at = text.find("Lost Ratio: "); at != std::string::npos; at = text.find("Lost Ratio: ", at + 1))
    ratios.push_back(std::atof(text.c_str() + at + 12));
  std::sort(ratios.begin(), ratios.end());
  ASSERT_EQ(ratios.size(), 4u) << text;
  for (int i = 0; i < 4; ++i) EXPECT_GT(ratios[i], lossPercent[i] * 0.5) << "receiver at " << lossPercent[i] << " %";
  EXPECT_LT(ratios.back(), 50.0);

  // Repairs are what was sent beyond the data packets and their parity bursts (7 per group).
  const long groups = kFragments / kGroupSize;
  const long repairs = static_cast<long>(sentPackets) - static_cast<long>(kFragments) - 7 * groups;
  long merged = 0, sum = 0;
  for (const auto& entry : capture.wants) {
    int most = 0;
    for (int want : entry.second) {
      most = std::max(most, want);
      sum += want;
    }
    merged += most;
  }
  EXPECT_EQ(capture.drops, 0u) << "the capture missed requests";
  EXPECT_GT(capture.requests, 0);
  EXPECT_GT(repairs, 0);
  EXPECT_LE(repairs, merged) << "sum of all requests: " << sum;
  EXPECT_LT(merged, sum) << "receivers never asked for the same group in a round";
  std::printf("requests %d, repair packets sent %ld, neediest per round %ld, sum of requests %ld\n",
              capture.requests, repairs, merged, sum);
}

}  // namespace
}  // namespace kestrum::rxtest

#endif
