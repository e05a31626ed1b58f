// Client benchmark: each Kestrum case against its anchor, measured in alternation in one run,
// best of several rounds each, so that other work on a shared machine tilts neither side.
//   client_socket_bench [rounds] [case] [side]
// With a case (bulk, threaded, blocking, request, ring) only that group runs, and with a side
// (ours, anchor) only that side of it, as for counting system calls and switches per trip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/client/socket_bench.h"

using namespace clientbench;

namespace {

struct Pair {
  double ours = 1e30;
  double anchor = 1e30;
};

const char* g_side = nullptr;

Pair Alternate(int rounds, const std::function<double()>& ours, const std::function<double()>& anchor) {
  Pair best;
  const bool runOurs = g_side == nullptr || std::strcmp(g_side, "ours") == 0;
  const bool runAnchor = g_side == nullptr || std::strcmp(g_side, "anchor") == 0;
  for (int r = 0; r < rounds; ++r) {
    if (runAnchor) best.anchor = std::min(best.anchor, anchor());
    if (runOurs) best.ours = std::min(best.ours, ours());
  }
  return best;
}

// Ratio of rates: the anchor's time over ours (above 1: ours is faster).
void Report(const char* name, const char* anchorName, const Pair& p, double units, const char* unit,
            double target) {
  const double ratio = p.anchor / p.ours;
  std::printf("%-34s ours %10.1f %s  %-22s %10.1f %s  ratio %.2f", name, units / p.ours, unit, anchorName,
              units / p.anchor, unit, ratio);
  if (target > 0) std::printf("  (target >= %.1f: %s)", target, ratio >= target ? "met" : "MISSED");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* only = argc > 2 ? argv[2] : nullptr;
  g_side = argc > 3 ? argv[3] : nullptr;
  auto runs = [only](const char* group) { return only == nullptr || std::strcmp(only, group) == 0; };
  KestrumStart();
  if (runs("bulk")) {
    SinkServer sink;
    const uint64_t total = 512ull << 20;
    const size_t chunk = 64 * 1024;
    const double mib = static_cast<double>(total) / (1 << 20);
    Report("bulk send, 64 KiB buffers", "plain send loop",
           Alternate(rounds, [&] { return KestrumBulkSend(sink, total, chunk, 8); },
                     [&] { return PlainSendLoop(sink, total, chunk); }),
           mib, "MiB/s", 0.9);
    Report("bulk send, 64 KiB buffers", "libuv",
           Alternate(rounds, [&] { return KestrumBulkSend(sink, total, chunk, 8); },
                     [&] { return LibuvBulkSend(sink, total, chunk, 8); }),
           mib, "MiB/s", 0);
  }
  if (runs("threaded") || runs("blocking")) {
    EchoServer echo;
    const int trips = 20000;
    if (runs("threaded")) {
      Report("threaded ping-pong, 64 B", "libuv",
             Alternate(rounds, [&] { return KestrumAsyncPingPong(echo, trips, 64); },
                       [&] { return LibuvPingPong(echo, trips, 64); }),
             trips, "rt/s", 1.0);
    }
    if (runs("blocking")) {
      Report("blocking ping-pong, 64 B", "poll + send/recv",
             Alternate(rounds, [&] { return KestrumBlockingPingPong(echo, trips, 64); },
                       [&] { return PollPingPong(echo, trips, 64); }),
             trips, "rt/s", 1.0);
    }
  }
  if (runs("request")) {
    const int trips = 50000;
    Report("SyncRequest round trip", "asio post + promise",
           Alternate(rounds, [&] { return KestrumSyncRequestRoundTrips(trips); },
                     [&] { return AsioPostRoundTrips(trips); }),
           trips, "rt/s", 1.0);
  }
  if (runs("ring")) {
    const uint64_t total = 1ull << 30;
    Report("ring, two threads, 4 KiB chunks", "boost::circular_buffer",
           Alternate(rounds, [&] { return KestrumRing(total, 4096); }, [&] { return BoostRing(total, 4096); }),
           static_cast<double>(total) / (1 << 20), "MiB/s", 1.0);
    Report("ring, two threads, 4 KiB chunks", "boost::lockfree::spsc_queue",
           Alternate(rounds, [&] { return KestrumRing(total, 4096); }, [&] { return BoostSpscRing(total, 4096); }),
           static_cast<double>(total) / (1 << 20), "MiB/s", 1.0);
  }
  KestrumStop();
  return 0;
}
