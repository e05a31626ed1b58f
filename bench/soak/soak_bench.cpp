// Soak: one sender and two receivers, each on its own host (network namespaces on a private
// bridge), the receivers' links losing datagrams at random. The sender sends numbered fragments
// as fast as its rate limit lets it for the whole run; each receiver checks that every fragment
// arrives once, in order, intact. Resident memory of the process (all three ends) is sampled
// every 10 s; after the first minute it must stay within 5 % of the first-minute sample.
//
//   soak_bench [--minutes=30] [--mbit=100] [--loss=5]
//
// Reported: the samples, fragments delivered and lost per receiver, the rate reached as a ratio
// of the rate set (the anchor: what the pacing is asked for), and the memory drift.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/wire_format.h"
#include "net/socket_utils.h"
#include "platform/platform.h"
#include "tests/netns/netns.h"

namespace {

using kestrum::netns::Host;
using kestrum::netns::TestNetwork;

constexpr unsigned short kPort = 8200;
constexpr char kGroup[] = "239.192.17.9";
constexpr unsigned short kPayload = 1400;
constexpr unsigned short kGroupSize = 32;
constexpr float kBufferSeconds = 5.0f;

void Fill(uint64_t n, uint8_t* out) {
  memcpy(out, &n, 8);
  for (int i = 8; i < kPayload; ++i) out[i] = static_cast<uint8_t>(n * 131 + static_cast<uint64_t>(i));
}

class Checker : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override { ++starts; }
  void OnData(const void* data, unsigned short length, unsigned long, int, int) override {
    uint8_t expected[kPayload];
    Fill(next, expected);
    if (length != kPayload || memcmp(data, expected, kPayload) != 0) ++wrong;
    ++next;
    delivered.store(next, std::memory_order_relaxed);
  }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override { ++lost; }
  std::atomic<uint64_t> delivered{0};
  uint64_t next = 0;
  std::atomic<uint64_t> lost{0}, wrong{0};
  std::atomic<int> starts{0};
};

long ResidentKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Argument(int argc, char** argv, const char* name, double fallback) {
  const size_t n = strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return atof(argv[i] + n + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = Argument(argc, argv, "--minutes", 30);
  const double mbit = Argument(argc, argv, "--mbit", 100);
  const int loss = static_cast<int>(Argument(argc, argv, "--loss", 5));
  const std::string reason = kestrum::netns::DropRulesUnavailableReason();
  if (!reason.empty()) {
    fprintf(stderr, "soak_bench cannot run here: %s\n", reason.c_str());
    return 2;
  }
  CSocketUtils::Initialize();
  TestNetwork network;
  Host& senderHost = network.AddHost(1);
  Host* receiverHosts[2] = {&network.AddHost(2), &network.AddHost(3)};
  if (!network.Ok()) {
    fprintf(stderr, "%s\n", network.Error().c_str());
    return 2;
  }
  const std::string ports = "{ " + std::to_string(kPort) + ", " + std::to_string(kPort + 1) + " }";
  for (Host* host : receiverHosts) {
    if (host->AddDropRule("input", "udp dport " + ports + " numgen random mod 100 < " +
                                       std::to_string(loss)) < 0) {
      fprintf(stderr, "%s\n", network.Error().c_str());
      return 2;
    }
  }

  const float rateKbps = static_cast<float>(mbit * 1000000.0 / 8.0 / 128.0);
  Checker checkers[2];
  IReliableMulticastReceiver* receivers[2];
  int opened = 0;
  for (int i = 0; i < 2; ++i) {
    receivers[i] = RMCreateReceiver(&checkers[i], 0);
    receiverHosts[i]->Run([&] {
      opened += receivers[i]->Open(receiverHosts[i]->Address().c_str(), kGroup, kPort, rateKbps,
                                   kBufferSeconds, kPayload, kGroupSize);
    });
  }
  IReliableMulticastSender* sender = RMCreateSender();
  senderHost.Run([&] {
    opened += sender->Open(senderHost.Address().c_str(), kGroup, kPort, rateKbps, kBufferSeconds,
                           1, 0, 1.2f, kPayload, kGroupSize);
  });
  if (opened != 3) {
    fprintf(stderr, "open failed\n");
    return 2;
  }
  printf("soak: %.1f min at %.0f Mbit/s (%.0f kbit/s set), %d %% loss on both receivers' links\n",
         minutes, mbit, rateKbps, loss);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> queued{0};
  std::thread producer([&] {
    uint8_t fragment[kPayload];
    for (uint64_t n = 0; !stop; ++n) {
      Fill(n, fragment);
      bool accepted = false;
      while (!stop && !(accepted = sender->SendFragment(fragment, kPayload, 200, 1, 1, 0) == 1)) {
      }
      if (accepted) queued.store(n + 1, std::memory_order_relaxed);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  long baseline = 0, highest = 0, lowest = 0;
  printf("%8s %12s %12s %12s %10s\n", "time s", "queued", "delivered 1", "delivered 2", "RSS KiB");
  for (int sample = 1; seconds() < minutes * 60; ++sample) {
    while (seconds() < sample * 10.0 && seconds() < minutes * 60) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long rss = ResidentKiB();
    printf("%8.0f %12llu %12llu %12llu %10ld\n", seconds(),
           static_cast<unsigned long long>(queued.load()),
           static_cast<unsigned long long>(checkers[0].delivered.load()),
           static_cast<unsigned long long>(checkers[1].delivered.load()), rss);
    fflush(stdout);
    if (sample == 6) baseline = highest = lowest = rss;
    if (sample > 6) {
      highest = std::max(highest, rss);
      lowest = std::min(lowest, rss);
    }
  }
  stop = true;
  producer.join();
  const double elapsed = seconds();
  const double wireKbps = sender->GetSentBytes() / 128.0 / elapsed;
  // What was queued is delivered within the ring's time.
  const uint64_t sent = queued.load();
  for (Checker& c : checkers) {
    for (int i = 0; i < 300 && c.delivered.load() < sent; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  senderHost.Run([&] { sender->Release(); });
  for (int i = 0; i < 2; ++i) receiverHosts[i]->Run([&] { receivers[i]->Release(); });

  const double reachedKbps = static_cast<double>(sent) * kPayload / 128.0 / elapsed;
  printf("fragments queued %llu; payload %.0f kbit/s; on the wire %.0f kbit/s = %.3f of the rate "
         "set\n",
         static_cast<unsigned long long>(sent), reachedKbps, wireKbps, wireKbps / rateKbps);
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    printf("receiver %d: delivered %llu, lost %llu, wrong %llu, stream starts %d\n", i + 1,
           static_cast<unsigned long long>(checkers[i].delivered.load()),
           static_cast<unsigned long long>(checkers[i].lost.load()),
           static_cast<unsigned long long>(checkers[i].wrong.load()), checkers[i].starts.load());
    ok = ok && checkers[i].delivered.load() == sent && checkers[i].lost == 0 &&
         checkers[i].wrong == 0 && checkers[i].starts == 1;
  }
  if (baseline > 0) {
    const double drift = 100.0 * static_cast<double>(std::max(highest - baseline, baseline - lowest)) /
                         static_cast<double>(baseline);
    printf("resident memory after the first minute: %ld KiB, range %ld..%ld KiB, drift %.2f %% "
           "(limit 5 %%)\n",
           baseline, lowest, highest, drift);
    ok = ok && drift <= 5.0;
  }
  printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
