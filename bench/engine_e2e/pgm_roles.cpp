// The OpenPGM anchor: PGM over UDP encapsulation, set up as its examples set it up, with the
// sender's NAK-servicing thread (a PGM sender repairs only while something receives on it).
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_e2e/roles.h"

#if defined(KESTRUM_BENCH_PGM)
#include <pgm/pgm.h>
#endif

namespace kestrum::bench {

#if defined(KESTRUM_BENCH_PGM)

namespace {

constexpr int kEncapsulationPort = 3056;
constexpr int kMaxTpdu = 1500;
// Windows of sequence numbers: as many packets as the engine's ring holds at the rate, at least
// a second of them at 1 Gbit/s.
int WindowPackets(const RoleArgs& args) {
  const double perSecond = std::min(args.rateMbps, 1000.0) * 1e6 / 8 / args.payload;
  return static_cast<int>(std::max(perSecond * std::max(args.bufferSeconds, 1.0), 90000.0));
}

void Report(const char* what, pgm_error_t* error) {
  std::printf("error=%s %s\n", what, error != nullptr ? error->message : "");
  std::fflush(stdout);
  if (error != nullptr) pgm_error_free(error);
}

// A socket bound and connected on the interface and group, or null with an "error=" line.
pgm_sock_t* OpenSocket(const RoleArgs& args, bool sender) {
  pgm_error_t* error = nullptr;
  if (!pgm_init(&error)) {
    Report("pgm_init", error);
    return nullptr;
  }
  pgm_addrinfo_t* info = nullptr;
  const std::string network = args.local + ";" + args.group;
  if (!pgm_getaddrinfo(network.c_str(), nullptr, &info, &error)) {
    Report("pgm_getaddrinfo", error);
    return nullptr;
  }
  pgm_sock_t* sock = nullptr;
  const sa_family_t family = info->ai_send_addrs[0].gsr_group.ss_family;
  if (!pgm_socket(&sock, family, SOCK_SEQPACKET, IPPROTO_UDP, &error)) {
    Report("pgm_socket", error);
    pgm_freeaddrinfo(info);
    return nullptr;
  }
  const int port = kEncapsulationPort;
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_UDP_ENCAP_UCAST_PORT, &port, sizeof port);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_UDP_ENCAP_MCAST_PORT, &port, sizeof port);
  const int tpdu = kMaxTpdu;
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_MTU, &tpdu, sizeof tpdu);
  // Socket buffers as large as the system allows any of the three engines (net.core.*mem_max):
  // the 208 KiB default drops datagrams the moment the receiver is a little late.
  const int buffer = 4 << 20;
  pgm_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  pgm_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const int window = WindowPackets(args);
  // Both ends receive: the sender for the NAKs it services.
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_RXW_SQNS, &window, sizeof window);
  if (sender) {
    const int rate = static_cast<int>(std::min(args.rateMbps, 1000.0) * 1e6 / 8);  // bytes/s
    const int ambient = pgm_secs(30);
    const int heartbeat[] = {pgm_msecs(100), pgm_msecs(100), pgm_msecs(100), pgm_msecs(100),
                             pgm_msecs(1300), pgm_secs(7), pgm_secs(16), pgm_secs(25), pgm_secs(30)};
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_TXW_SQNS, &window, sizeof window);
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_TXW_MAX_RTE, &rate, sizeof rate);
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_AMBIENT_SPM, &ambient, sizeof ambient);
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_HEARTBEAT_SPM, &heartbeat, sizeof heartbeat);
  } else {
    const int receiveOnly = 1, passive = 0;
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_RECV_ONLY, &receiveOnly, sizeof receiveOnly);
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_PASSIVE, &passive, sizeof passive);
  }
  const int peerExpiry = pgm_secs(300), spmrExpiry = pgm_msecs(250), nakBackoff = pgm_msecs(20),
            nakRepeat = pgm_msecs(500), nakRdata = pgm_msecs(500), retries = 50;
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_PEER_EXPIRY, &peerExpiry, sizeof peerExpiry);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_SPMR_EXPIRY, &spmrExpiry, sizeof spmrExpiry);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NAK_BO_IVL, &nakBackoff, sizeof nakBackoff);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NAK_RPT_IVL, &nakRepeat, sizeof nakRepeat);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NAK_RDATA_IVL, &nakRdata, sizeof nakRdata);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NAK_DATA_RETRIES, &retries, sizeof retries);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NAK_NCF_RETRIES, &retries, sizeof retries);
  pgm_sockaddr_t address;
  std::memset(&address, 0, sizeof address);
  address.sa_port = args.port;
  address.sa_addr.sport = 0;
  if (!pgm_gsi_create_from_hostname(&address.sa_addr.gsi, &error)) {
    Report("pgm_gsi", error);
    return nullptr;
  }
  pgm_interface_req_t interface;
  std::memset(&interface, 0, sizeof interface);
  interface.ir_interface = info->ai_recv_addrs[0].gsr_interface;
  if (!pgm_bind3(sock, &address, sizeof address, &interface, sizeof interface, &interface,
                 sizeof interface, &error)) {
    Report("pgm_bind3", error);
    return nullptr;
  }
  for (unsigned i = 0; i < info->ai_recv_addrs_len; ++i)
    pgm_setsockopt(sock, IPPROTO_PGM, PGM_JOIN_GROUP, &info->ai_recv_addrs[i], sizeof(group_req));
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_SEND_GROUP, &info->ai_send_addrs[0], sizeof(group_req));
  pgm_freeaddrinfo(info);
  const int loop = 0, hops = 16, noBlock = 1;
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_MULTICAST_LOOP, &loop, sizeof loop);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_MULTICAST_HOPS, &hops, sizeof hops);
  pgm_setsockopt(sock, IPPROTO_PGM, PGM_NOBLOCK, &noBlock, sizeof noBlock);
  if (!pgm_connect(sock, &error)) {
    Report("pgm_connect", error);
    return nullptr;
  }
  return sock;
}

// Waits on the socket's descriptors (and its timer) for at most `limitMs`.
void WaitOn(pgm_sock_t* sock, int status, int limitMs, bool forSend) {
  int timeout = limitMs;
  if (status == PGM_IO_STATUS_TIMER_PENDING || status == PGM_IO_STATUS_RATE_LIMITED) {
    timeval tv;
    socklen_t length = sizeof tv;
    pgm_getsockopt(sock, IPPROTO_PGM,
                   status == PGM_IO_STATUS_RATE_LIMITED ? PGM_RATE_REMAIN : PGM_TIME_REMAIN, &tv, &length);
    timeout = std::min<int>(limitMs, static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
  }
  pollfd fds[3];
  int count = 0;
  int fd = -1;
  socklen_t length = sizeof fd;
  if (forSend) {
    pgm_getsockopt(sock, IPPROTO_PGM, PGM_SEND_SOCK, &fd, &length);
    fds[count++] = {fd, POLLOUT, 0};
  } else {
    pgm_getsockopt(sock, IPPROTO_PGM, PGM_RECV_SOCK, &fd, &length);
    fds[count++] = {fd, POLLIN, 0};
    length = sizeof fd;
    pgm_getsockopt(sock, IPPROTO_PGM, PGM_PENDING_SOCK, &fd, &length);
    fds[count++] = {fd, POLLIN, 0};
  }
  poll(fds, static_cast<nfds_t>(count), timeout);
}

}  // namespace

int RunPgmSender(const RoleArgs& args) {
  WatchForStop();
  pgm_sock_t* sock = OpenSocket(args, true);
  if (sock == nullptr) return 1;
  // The NAK-servicing thread: receiving on the sender's socket answers NAKs with repairs.
  std::atomic<bool> done{false};
  std::thread naks([&] {
    std::vector<char> buffer(4096);
    while (!done) {
      size_t bytes = 0;
      pgm_error_t* error = nullptr;
      const int status = pgm_recv(sock, buffer.data(), buffer.size(), 0, &bytes, &error);
      if (error != nullptr) pgm_error_free(error);
      if (status != PGM_IO_STATUS_NORMAL) WaitOn(sock, status, 10, false);
    }
  });
  uint64_t sent = 0;
  const uint64_t records = OfferRecords(args, [&](const std::vector<uint8_t>& record) {
    for (;;) {
      size_t written = 0;
      const int status = pgm_send(sock, record.data(), record.size(), &written);
      if (status == PGM_IO_STATUS_NORMAL) {
        ++sent;
        return;
      }
      if (StopRequested() || status == PGM_IO_STATUS_ERROR) return;
      WaitOn(sock, status, 10, true);
    }
  });
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  naks.join();
  std::printf("sent_datagrams=0\ndata_datagrams=%llu\n", static_cast<unsigned long long>(records));
  std::fflush(stdout);
  pgm_close(sock, true);
  pgm_shutdown();
  return sent == records ? 0 : 1;
}

int RunPgmReceiver(const RoleArgs& args) {
  pgm_sock_t* sock = OpenSocket(args, false);
  if (sock == nullptr) return 1;
  std::printf("ready=1\n");
  std::fflush(stdout);
  const uint64_t records = args.bytes / static_cast<uint64_t>(args.payload);
  std::vector<int64_t> latencies;
  if (args.latency) latencies.reserve(records);
  std::vector<uint8_t> buffer(65536);
  uint64_t next = 0, bytes = 0;
  int64_t last = 0;
  bool broken = false;
  const int64_t deadline = MonotonicNs() + args.timeoutSeconds * 1000000000ll;
  while (next < records && !broken && MonotonicNs() < deadline) {
    size_t length = 0;
    pgm_error_t* error = nullptr;
    const int status = pgm_recv(sock, buffer.data(), buffer.size(), 0, &length, &error);
    if (error != nullptr) pgm_error_free(error);
    if (status == PGM_IO_STATUS_NORMAL) {
      if (length != static_cast<size_t>(args.payload) || RecordNumber(buffer.data()) != next) {
        std::fprintf(stderr, "pgm receiver: %zu bytes of record %llu where %llu was due\n", length,
                     static_cast<unsigned long long>(RecordNumber(buffer.data())),
                     static_cast<unsigned long long>(next));
        broken = true;
        break;
      }
      ++next;
      bytes += length;
      last = MonotonicNs();
      if (args.latency) latencies.push_back(last - RecordSendTime(buffer.data()));
    } else if (status == PGM_IO_STATUS_RESET) {
      std::fprintf(stderr, "pgm receiver: unrecoverable loss at record %llu\n",
                   static_cast<unsigned long long>(next));
      broken = true;
    } else {
      WaitOn(sock, status, 200, false);
    }
  }
  std::printf("bytes=%llu\nlast_ns=%lld\ncomplete=%d\nlost=%llu\n", static_cast<unsigned long long>(bytes),
              static_cast<long long>(last), next == records ? 1 : 0,
              static_cast<unsigned long long>(records - next));
  if (args.latency && !latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf("lat_p50_us=%.1f\nlat_p99_us=%.1f\n", latencies[latencies.size() / 2] / 1e3,
                latencies[latencies.size() * 99 / 100] / 1e3);
  }
  std::fflush(stdout);
  pgm_close(sock, true);
  pgm_shutdown();
  return 0;
}

#else

int RunPgmSender(const RoleArgs&) {
  std::printf("error=openpgm not built (Debian: libpgm-dev)\n");
  return 1;
}
int RunPgmReceiver(const RoleArgs& args) { return RunPgmSender(args); }

#endif

}  // namespace kestrum::bench
