// The anchors of a benchmark run: NORM (with proactive parity, as the engine's burst) and plain
// UDP multicast with one datagram per call, the ceiling of any design that sends that way.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/engine_e2e/roles.h"

#if defined(KESTRUM_BENCH_NORM)
#include <normApi.h>
#endif

namespace kestrum::bench {
namespace {

sockaddr_in Address(const std::string& text, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text.c_str(), &a.sin_addr);
  return a;
}

void ReportReceiver(uint64_t bytes, int64_t lastNs, bool complete, uint64_t lost,
                    std::vector<int64_t>* latencies) {
  std::printf("bytes=%llu\nlast_ns=%lld\ncomplete=%d\nlost=%llu\n",
              static_cast<unsigned long long>(bytes), static_cast<long long>(lastNs), complete ? 1 : 0,
              static_cast<unsigned long long>(lost));
  if (latencies != nullptr && !latencies->empty()) {
    std::sort(latencies->begin(), latencies->end());
    std::printf("lat_p50_us=%.1f\nlat_p99_us=%.1f\n", (*latencies)[latencies->size() / 2] / 1e3,
                (*latencies)[latencies->size() * 99 / 100] / 1e3);
  }
  std::fflush(stdout);
}

}  // namespace

// ---- Plain UDP --------------------------------------------------------------------------------------

int RunUdpSender(const RoleArgs& args) {
  WatchForStop();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = Address(args.local, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  in_addr iface = local.sin_addr;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  const sockaddr_in to = Address(args.group, args.port);
  // The engine's datagram: an 11-byte header and a 2-byte fragment header in front of each record.
  std::vector<uint8_t> datagram(static_cast<size_t>(args.payload) + 13);
  const uint64_t records = args.bytes / static_cast<uint64_t>(args.payload);
  std::printf("start_ns=%lld\n", static_cast<long long>(MonotonicNs()));
  std::fflush(stdout);
  uint64_t sent = 0;
  for (uint64_t n = 0; n < records && !StopRequested(); ++n) {
    FillRecord(datagram.data() + 13, args.payload, n, MonotonicNs());
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
  }
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("sent_datagrams=%llu\ndata_datagrams=%llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(records));
  close(fd);
  return 0;
}

int RunUdpReceiver(const RoleArgs& args) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int size = 32 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in bound = Address(args.group, args.port);
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  ip_mreq join = {};
  inet_pton(AF_INET, args.group.c_str(), &join.imr_multiaddr);
  inet_pton(AF_INET, args.local.c_str(), &join.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  std::printf("ready=1\n");
  std::fflush(stdout);
  const uint64_t records = args.bytes / static_cast<uint64_t>(args.payload);
  std::vector<uint8_t> buffer(65536);
  uint64_t got = 0, bytes = 0, next = 0;
  int64_t last = 0;
  bool started = false;
  while (got < records) {
    pollfd p = {fd, POLLIN, 0};
    // Once the stream has started, a second of silence means the rest was lost.
    if (poll(&p, 1, started ? 1000 : args.timeoutSeconds * 1000) <= 0) break;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n != args.payload + 13) continue;
    started = true;
    const uint64_t number = RecordNumber(buffer.data() + 13);
    if (number >= next) {  // in order; what was skipped is lost
      next = number + 1;
      bytes += static_cast<uint64_t>(args.payload);
      ++got;
      last = MonotonicNs();
    }
  }
  ReportReceiver(bytes, last, got == records, records - got, nullptr);
  close(fd);
  return 0;
}

// ---- NORM -------------------------------------------------------------------------------------------

#if defined(KESTRUM_BENCH_NORM)

namespace {

NormSessionHandle Session(NormInstanceHandle instance, const RoleArgs& args, NormNodeId node) {
  NormSessionHandle session = NormCreateSession(instance, args.group.c_str(), args.port, node);
  NormSetMulticastInterface(session, args.interface.c_str());
  // Told 2 Gbit/s or more, NORM's runs stall at 1 to 2 Mbit/s here; 1 Gbit/s is above what this
  // path carries for it, so that is its "no limit".
  NormSetTxRate(session, std::min(args.rateMbps, 1000.0) * 1e6);
  NormSetCongestionControl(session, false);
  NormSetGrttEstimate(session, 0.001);
  NormSetTxSocketBuffer(session, 4 << 20);
  NormSetRxSocketBuffer(session, 32 << 20);
  return session;
}

}  // namespace

int RunNormSender(const RoleArgs& args) {
  WatchForStop();
  NormInstanceHandle instance = NormCreateInstance(false);
  NormSessionHandle session = Session(instance, args, 1);
  // Proactive parity as the engine's burst: trunc((redundancy - 1) x k + 0.9) per block.
  const int parity = static_cast<int>((args.redundancy - 1.0) * args.k + 0.9);
  if (!NormStartSender(session, NormGetRandomSessionId(), 64u << 20, static_cast<UINT16>(args.payload),
                       static_cast<UINT16>(args.k), static_cast<UINT16>(std::max(parity, 1)))) {
    std::printf("error=start\n");
    return 1;
  }
  NormSetAutoParity(session, static_cast<unsigned char>(parity));
  NormSetFlowControl(session, 0.0);
  NormObjectHandle stream = NormStreamOpen(session, 32u << 20);
  const uint64_t records = OfferRecords(args, [&](const std::vector<uint8_t>& record) {
    unsigned int done = 0;
    while (done < record.size() && !StopRequested()) {
      done += NormStreamWrite(stream, reinterpret_cast<const char*>(record.data()) + done,
                              static_cast<unsigned int>(record.size() - done));
      if (done < record.size()) {
        NormEvent event;
        NormGetNextEvent(instance, &event, true);  // wait for room (NORM_TX_QUEUE_VACANCY)
      }
    }
    if (args.offerMbps > 0) NormStreamFlush(stream, false, NORM_FLUSH_PASSIVE);
  });
  NormStreamFlush(stream, true, NORM_FLUSH_ACTIVE);
  while (!StopRequested()) {
    NormEvent event;
    pollfd p = {NormGetDescriptor(instance), POLLIN, 0};
    if (poll(&p, 1, 5) > 0) NormGetNextEvent(instance, &event, false);
  }
  std::printf("sent_datagrams=0\ndata_datagrams=%llu\n", static_cast<unsigned long long>(records));
  std::fflush(stdout);
  NormStopSender(session);
  NormDestroySession(session);
  NormDestroyInstance(instance);
  return 0;
}

int RunNormReceiver(const RoleArgs& args) {
  NormInstanceHandle instance = NormCreateInstance(false);
  NormSessionHandle session = Session(instance, args, 2);
  if (!NormStartReceiver(session, 64u << 20)) {
    std::printf("error=start\n");
    return 1;
  }
  std::printf("ready=1\n");
  std::fflush(stdout);
  const uint64_t records = args.bytes / static_cast<uint64_t>(args.payload);
  const uint64_t total = records * static_cast<uint64_t>(args.payload);
  std::vector<int64_t> latencies;
  if (args.latency) latencies.reserve(records);
  std::vector<uint8_t> record(static_cast<size_t>(args.payload));
  size_t filled = 0;
  uint64_t bytes = 0, next = 0;
  int64_t last = 0;
  bool broken = false;
  const int64_t deadline = MonotonicNs() + args.timeoutSeconds * 1000000000ll;
  const auto readStream = [&](NormObjectHandle stream) {
    for (;;) {
      unsigned int length = static_cast<unsigned int>(record.size() - filled);
      if (!NormStreamRead(stream, reinterpret_cast<char*>(record.data()) + filled, &length)) {
        broken = true;  // a break in the stream: data lost for good
        return;
      }
      if (length == 0) return;
      filled += length;
      if (filled < record.size()) continue;
      filled = 0;
      if (RecordNumber(record.data()) != next) {
        broken = true;
        return;
      }
      ++next;
      bytes += record.size();
      last = MonotonicNs();
      if (args.latency) latencies.push_back(last - RecordSendTime(record.data()));
    }
  };
  while (bytes < total && !broken && MonotonicNs() < deadline) {
    pollfd p = {NormGetDescriptor(instance), POLLIN, 0};
    poll(&p, 1, 200);
    NormEvent event;
    while (!broken && NormGetNextEvent(instance, &event, false)) {
      if (event.type == NORM_RX_OBJECT_UPDATED && NormObjectGetType(event.object) == NORM_OBJECT_STREAM)
        readStream(event.object);
    }
  }
  ReportReceiver(bytes, last, bytes == total, broken ? 1 : 0, args.latency ? &latencies : nullptr);
  NormStopReceiver(session);
  NormDestroySession(session);
  NormDestroyInstance(instance);
  return 0;
}

#else

int RunNormSender(const RoleArgs&) {
  std::printf("error=norm not built (Debian: libnorm-dev)\n");
  return 1;
}
int RunNormReceiver(const RoleArgs& args) { return RunNormSender(args); }

#endif

}  // namespace kestrum::bench
