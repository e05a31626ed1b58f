// One real sender against a crowd of simulated receivers, in two network namespaces joined by a
// switch. Every simulated receiver has its own UDP socket and its own loss rate (spread evenly
// from --loss-min to --loss-max); the crowd hears the stream once and draws each receiver's
// losses from it, and answers every status packet with one request per receiver, laid out as a
// receiver's (entries for the groups before the next group that it still lacks, none when it
// lacks nothing). A first phase runs the same stream against a silent crowd, as the anchor.
// Linux, root. Usage:
//   crowd_bench [--receivers=1000] [--seconds=10] [--rate-mbit=100] [--limit-mbit=400]
//               [--redundancy=1.2] [--loss-min=1] [--loss-max=10] [--k=64]
//
// Printed per phase: goodput; repairs seen against the neediest receiver's merged need (per round
// and in total); requests sent and those the kernel dropped at the sender's request socket (UDP
// RcvbufErrors of the sender's namespace); round intervals; the sender's CPU, and per request.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/crowd/crowd.h"
#include "engine/reliable_multicast_sender.h"
#include "net/socket_utils.h"
#include "tests/netns/netns.h"

namespace {

using namespace kestrum::crowd;

struct SenderResult {
  bool opened = false;
  double goodputMbit = 0;
  long long rcvbufErrors = -1;
  long long inErrors = -1;
  unsigned long repairPackets = 0;
  unsigned long rounds = 0;
  std::vector<double> threadCpu;  // the threads Open started, in the order of their ids
  double appCpu = 0;
};

// Runs in the sender's namespace: opens the sender, offers the stream for the run's length.
void RunSender(const Options& options, const std::string& own, const std::string& crowd,
               SenderResult& result) {
  const long long dropsBefore = UdpCounter("RcvbufErrors");
  const long long errorsBefore = UdpCounter("InErrors");
  const std::vector<int> before = Tasks();
  CReliableMulticastSender sender;
  result.opened = sender.Open(own.c_str(), crowd.c_str(), kPort, static_cast<float>(options.limitMbit * 1000),
                              2.0f, 0, 0, options.redundancy, static_cast<unsigned short>(options.payload),
                              static_cast<unsigned short>(options.k)) != 0;
  if (!result.opened) return;
  std::vector<int> started;
  for (int tid : Tasks())
    if (!std::binary_search(before.begin(), before.end(), tid)) started.push_back(tid);

  std::vector<uint8_t> fragment(static_cast<size_t>(options.payload), 0x5A);
  const double bytesPerSecond = options.rateMbit * 1e6 / 8;
  const double start = Now();
  double sent = 0;
  for (;;) {
    const double elapsed = Now() - start;
    if (elapsed >= options.seconds) break;
    if (sent < bytesPerSecond * elapsed) {
      if (!sender.SendFragment(fragment.data(), static_cast<unsigned short>(fragment.size()), INFINITE, 1, 1, 0)) break;
      sent += static_cast<double>(fragment.size());
    } else {
      SleepMicroseconds(500);
    }
  }
  result.goodputMbit = sent * 8 / (Now() - start) / 1e6;
  for (int tid : started) result.threadCpu.push_back(ThreadCpuSeconds(tid));
  result.appCpu = OwnThreadCpuSeconds();
  result.repairPackets = sender.GetRepairPackets();
  result.rounds = sender.GetRepairRounds();
  // Requests still on their way count too.
  SleepMicroseconds(200000);
  result.rcvbufErrors = UdpCounter("RcvbufErrors") - dropsBefore;
  result.inErrors = UdpCounter("InErrors") - errorsBefore;
  sender.Close();
}

struct Phase {
  SenderResult sender;
  CrowdResult crowd;
};

bool RunPhase(const Options& options, bool answering, kestrum::netns::Host& senderHost,
              kestrum::netns::Host& crowdHost, Phase& phase) {
  std::atomic<bool> ready{false}, stop{false};
  std::thread crowdThread([&] {
    if (!crowdHost.Run([&] {
          RunCrowd(options, answering, senderHost.Address(), crowdHost.Address(), ready, stop, phase.crowd);
        }))
      ready = true;
  });
  while (!ready) SleepMicroseconds(1000);
  if (phase.crowd.ready) {
    senderHost.Run([&] { RunSender(options, senderHost.Address(), crowdHost.Address(), phase.sender); });
  }
  SleepMicroseconds(300000);  // the last round's repairs
  stop = true;
  crowdThread.join();
  return phase.crowd.ready && phase.sender.opened;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void Print(const char* name, const Phase& phase) {
  const SenderResult& s = phase.sender;
  const CrowdResult& c = phase.crowd;
  double senderCpu = s.appCpu;
  for (double t : s.threadCpu) senderCpu += t;
  printf("%s: goodput %.1f Mbit/s, rounds %lu (interval ms p50 %.1f p99 %.1f max %.1f)\n", name, s.goodputMbit,
         s.rounds, Percentile(c.intervalsMs, 0.5), Percentile(c.intervalsMs, 0.99), Percentile(c.intervalsMs, 1.0));
  printf("  requests sent %lld (%.1f bytes each), dropped by the kernel at the sender %lld (UDP InErrors %lld)\n",
         c.requests, c.requests ? double(c.requestBytes) / double(c.requests) : 0.0, s.rcvbufErrors, s.inErrors);
  printf("  repairs seen %lld, sender's count %lu, neediest receiver's merged need %lld: ratio %.5f; "
         "equal in %d of %d rounds (%.2f %%)\n",
         c.repairsSeen, s.repairPackets, c.repairsNeeded,
         c.repairsNeeded ? double(c.repairsSeen) / double(c.repairsNeeded) : 1.0, c.roundsEqual, c.roundsCompared,
         c.roundsCompared ? 100.0 * c.roundsEqual / c.roundsCompared : 100.0);
  for (const std::string& round : c.unequalRounds) printf("    %s\n", round.c_str());
  printf("  sender CPU %.3f s (application thread %.3f; threads Open started:", senderCpu, s.appCpu);
  for (double t : s.threadCpu) printf(" %.3f", t);
  printf("), crowd thread %.3f s, crowd's own kernel drops %lld\n", c.cpu, c.dataDrops);
}

double Arg(int argc, char** argv, const char* name, double fallback) {
  const size_t length = strlen(name);
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') return atof(argv[i] + length + 1);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.receivers = static_cast<int>(Arg(argc, argv, "--receivers", options.receivers));
  options.seconds = Arg(argc, argv, "--seconds", options.seconds);
  options.rateMbit = Arg(argc, argv, "--rate-mbit", options.rateMbit);
  options.limitMbit = Arg(argc, argv, "--limit-mbit", options.limitMbit);
  options.redundancy = static_cast<float>(Arg(argc, argv, "--redundancy", options.redundancy));
  options.lossMin = Arg(argc, argv, "--loss-min", options.lossMin);
  options.lossMax = Arg(argc, argv, "--loss-max", options.lossMax);
  options.k = static_cast<int>(Arg(argc, argv, "--k", options.k));

  const std::string reason = kestrum::netns::UnavailableReason();
  if (!reason.empty()) {
    fprintf(stderr, "crowd_bench: %s\n", reason.c_str());
    return 2;
  }
  if (!RaiseFileLimit(options.receivers + 256)) {
    fprintf(stderr, "crowd_bench: cannot open %d sockets\n", options.receivers);
    return 2;
  }
  CSocketUtils::Initialize();

  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& senderHost = network.AddHost(1);
  kestrum::netns::Host& crowdHost = network.AddHost(2);
  if (!network.Ok()) {
    fprintf(stderr, "crowd_bench: %s\n", network.Error().c_str());
    return 2;
  }
  long long rmemMax = 0;
  if (FILE* file = fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (fscanf(file, "%lld", &rmemMax) != 1) rmemMax = 0;
    fclose(file);
  }
  printf("crowd of %d receivers, loss %.0f-%.0f %%, %.0f s at %.0f Mbit/s offered (limit %.0f), k %d, "
         "redundancy %.2f, net.core.rmem_max %lld\n",
         options.receivers, options.lossMin, options.lossMax, options.seconds, options.rateMbit, options.limitMbit,
         options.k, options.redundancy, rmemMax);
  Phase silent, answering;
  if (!RunPhase(options, false, senderHost, crowdHost, silent) ||
      !RunPhase(options, true, senderHost, crowdHost, answering)) {
    fprintf(stderr, "crowd_bench: a phase could not start\n");
    return 1;
  }
  Print("silent crowd", silent);
  Print("answering crowd", answering);
  double silentCpu = silent.sender.appCpu, answeringCpu = answering.sender.appCpu;
  for (double t : silent.sender.threadCpu) silentCpu += t;
  for (double t : answering.sender.threadCpu) answeringCpu += t;
  // Open starts the send thread, then the request thread.
  const auto last = [](const SenderResult& r) { return r.threadCpu.empty() ? 0.0 : r.threadCpu.back(); };
  if (answering.crowd.requests > 0) {
    const double requests = static_cast<double>(answering.crowd.requests);
    printf("per request: sender CPU %.3f us, request thread %.3f us, above the silent run's\n",
           (answeringCpu - silentCpu) * 1e6 / requests, (last(answering.sender) - last(silent.sender)) * 1e6 / requests);
  }
  printf("goodput against the silent crowd's: %.4f\n",
         silent.sender.goodputMbit > 0 ? answering.sender.goodputMbit / silent.sender.goodputMbit : 0.0);
  CSocketUtils::Uninitialize();
  return 0;
}
