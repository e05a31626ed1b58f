// The anchors of a benchmark run: NORM set up as its users set it up, and plain UDP multicast,
// with one datagram per call (the ceiling of any design that sends that way) and with batches
// of 32 datagrams per call (sendmmsg, recvmmsg).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int RunUdpSender(const RoleArgs& args, int batch, bool segmented) {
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
  if (batch <= 1) {
    for (uint64_t n = 0; n < records && !StopRequested(); ++n) {
      FillRecord(datagram.data() + 13, args.payload, n, MonotonicNs());
      if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
    }
  } else {
    std::vector<uint8_t> buffers(datagram.size() * static_cast<size_t>(batch));
    std::vector<iovec> vectors(static_cast<size_t>(batch));
    std::vector<mmsghdr> messages(static_cast<size_t>(batch));
    for (uint64_t n = 0; n < records && !StopRequested();) {
      const int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(batch), records - n));
      for (int i = 0; i < count; ++i) {
        uint8_t* d = buffers.data() + datagram.size() * static_cast<size_t>(i);
        FillRecord(d + 13, args.payload, n + static_cast<uint64_t>(i), MonotonicNs());
        vectors[static_cast<size_t>(i)] = {d, datagram.size()};
        messages[static_cast<size_t>(i)] = {};
        messages[static_cast<size_t>(i)].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        messages[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof to;
        messages[static_cast<size_t>(i)].msg_hdr.msg_iov = &vectors[static_cast<size_t>(i)];
        messages[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      if (segmented) {
        // The whole batch as one buffer that the stack cuts into datagrams of one length.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr& m = messages[0].msg_hdr;
        m.msg_iovlen = static_cast<size_t>(count);
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(datagram.size());
        memcpy(CMSG_DATA(c), &size, sizeof size);
        const bool ok = sendmsg(fd, &m, 0) > 0;
        sent += ok ? static_cast<uint64_t>(count) : 0;
        n += static_cast<uint64_t>(count);
        continue;
      }
      const int done = sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
      if (done > 0) {
        sent += static_cast<uint64_t>(done);
        n += static_cast<uint64_t>(done);
      } else {
        n += 1;  // a failed datagram is skipped, as with sendto
      }
    }
  }
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("sent_datagrams=%llu\ndata_datagrams=%llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(records));
  close(fd);
  return 0;
}

int RunUdpReceiver(const RoleArgs& args, int batch) {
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
  const int slots = std::max(batch, 1);
  const size_t room = 2048;
  std::vector<uint8_t> buffers(room * static_cast<size_t>(slots));
  std::vector<iovec> vectors(static_cast<size_t>(slots));
  std::vector<mmsghdr> messages(static_cast<size_t>(slots));
  uint64_t got = 0, bytes = 0, next = 0;
  int64_t last = 0;
  bool started = false;
  while (got < records) {
    pollfd p = {fd, POLLIN, 0};
    // Once the stream has started, a second of silence means the rest was lost.
    if (poll(&p, 1, started ? 1000 : args.timeoutSeconds * 1000) <= 0) break;
    int count = 0;
    if (batch <= 1) {
      const ssize_t n = recv(fd, buffers.data(), room, 0);
      if (n > 0) {
        messages[0].msg_len = static_cast<unsigned>(n);
        count = 1;
      }
    } else {
      for (int i = 0; i < slots; ++i) {
        vectors[static_cast<size_t>(i)] = {buffers.data() + room * static_cast<size_t>(i), room};
        messages[static_cast<size_t>(i)] = {};
        messages[static_cast<size_t>(i)].msg_hdr.msg_iov = &vectors[static_cast<size_t>(i)];
        messages[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      count = recvmmsg(fd, messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    }
    for (int i = 0; i < count; ++i) {
      const uint8_t* datagram = buffers.data() + room * static_cast<size_t>(i);
      if (messages[static_cast<size_t>(i)].msg_len != static_cast<unsigned>(args.payload + 13)) continue;
      started = true;
      const uint64_t number = RecordNumber(datagram + 13);
      if (number >= next) {  // in order; what was skipped is lost
        next = number + 1;
        bytes += static_cast<uint64_t>(args.payload);
        ++got;
        last = MonotonicNs();
      }
    }
  }
  ReportReceiver(bytes, last, got == records, records - got, nullptr);
  close(fd);
  return 0;
}

// ---- NORM -------------------------------------------------------------------------------------------

#if defined(KESTRUM_BENCH_NORM)

namespace {

constexpr unsigned long kNormBufferBytes = 64ul << 20;
constexpr unsigned int kNormStreamBytes = 32u << 20;
constexpr UINT16 kNormParity = 16;
constexpr NormNodeId kNormReceiverNode = 2;

NormSessionHandle Session(NormInstanceHandle instance, const RoleArgs& args, NormNodeId node) {
  NormSessionHandle session = NormCreateSession(instance, args.group.c_str(), args.port, node);
  NormSetMulticastInterface(session, args.interface.c_str());
  // A fixed rate of 1 Gbit/s or more, above what the path carries for it, stalls NORM's unpaced
  // runs here at 1 to 2 Mbit/s: above 1 Gbit/s (no real limit) its users let its congestion
  // control find the rate.
  if (args.rateMbps > 1000) {
    NormSetCongestionControl(session, true);
    NormSetTxRateBounds(session, 1e6, 1e9);
  } else {
    NormSetTxRate(session, args.rateMbps * 1e6);
    NormSetCongestionControl(session, false);
  }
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
  // As its users set it up: segments of the payload size, blocks of k with 16 parity segments
  // for repair and no proactive parity, the transmit rate set, and the receiver as the acking
  // node whose positive acknowledgement ends the stream.
  if (!NormStartSender(session, NormGetRandomSessionId(), kNormBufferBytes, static_cast<UINT16>(args.payload),
                       static_cast<UINT16>(args.k), kNormParity)) {
    std::printf("error=start\n");
    return 1;
  }
  NormSetAutoParity(session, 0);
  NormSetFlowControl(session, 0.0);
  NormAddAckingNode(session, kNormReceiverNode);
  NormObjectHandle stream = NormStreamOpen(session, kNormStreamBytes);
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
  NormSetWatermark(session, stream, true);
  bool acknowledged = false;
  while (!StopRequested()) {
    NormEvent event;
    pollfd p = {NormGetDescriptor(instance), POLLIN, 0};
    if (poll(&p, 1, 5) > 0 && NormGetNextEvent(instance, &event, false) &&
        event.type == NORM_TX_WATERMARK_COMPLETED && !acknowledged) {
      acknowledged = NormGetAckingStatus(session) == NORM_ACK_SUCCESS;
      if (!acknowledged) NormResetWatermark(session);  // ask again until the receiver has it all
    }
  }
  std::fprintf(stderr, "norm sender: %s\n", acknowledged ? "acknowledged" : "not acknowledged");
  std::printf("sent_datagrams=0\ndata_datagrams=%llu\n", static_cast<unsigned long long>(records));
  std::fflush(stdout);
  NormStopSender(session);
  NormDestroySession(session);
  NormDestroyInstance(instance);
  return 0;
}

int RunNormReceiver(const RoleArgs& args) {
  NormInstanceHandle instance = NormCreateInstance(false);
  NormSessionHandle session = Session(instance, args, kNormReceiverNode);
  if (!NormStartReceiver(session, kNormBufferBytes)) {
    std::printf("error=start\n");
    return 1;
  }
  // Buffers for the sender set up now, not when its first packets arrive.
  if (!NormPreallocateRemoteSender(session, kNormBufferBytes, static_cast<UINT16>(args.payload),
                                   static_cast<UINT16>(args.k), kNormParity, kNormStreamBytes))
    std::fprintf(stderr, "norm receiver: could not preallocate the remote sender\n");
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
