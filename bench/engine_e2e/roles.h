// The processes of one benchmark run. Each role runs in its own process inside a namespace and
// reports "key=value" lines on standard output; bench_main.cpp starts them and reads the lines.
// Plain types only: the three sources that implement roles include headers that must not meet
// (the platform layer's Win32 names, the system's socket headers, NORM's API).
#pragma once

#include <stdint.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::bench {

struct RoleArgs {
  std::string role;        // kestrum-, norm-, pgm-, udp- or udp32- with send or recv
  std::string local;       // this host's address
  std::string interface;   // this host's interface name (NORM)
  std::string group;       // multicast group
  uint16_t port = 9000;
  double rateMbps = 10000;  // configured rate limit (1 Mbit = 10^6 bits)
  double offerMbps = 0;     // the application's own pace of payload; 0 = as fast as it can
  uint64_t bytes = 200ull << 20;
  int payload = 1400;
  int k = 64;
  double redundancy = 1.2;
  double bufferSeconds = 2.0;
  bool latency = false;    // stamp each fragment's send time and report delivery latency
  int timeoutSeconds = 600;  // a receiver reports what it has after this long
  bool authenticated = false;  // Kestrum: both ends hold one pre-shared key
};

// Nanoseconds of the system's monotonic clock, the same in every process of the machine.
int64_t MonotonicNs();

// Every record of the stream is `payload` bytes: its number, its send time, then filler.
void FillRecord(uint8_t* record, int payload, uint64_t number, int64_t sendTime);
uint64_t RecordNumber(const uint8_t* record);
int64_t RecordSendTime(const uint8_t* record);

// Sender roles print "start_ns" before the first byte goes and, when told to stop (SIGTERM or
// standard input closed), "sent_datagrams" and "data_datagrams". Receiver roles print "ready"
// once listening, then "bytes", "last_ns", "complete", "lost" and, with latency, "lat_p50_us"
// and "lat_p99_us".
int RunKestrumSender(const RoleArgs& args);
int RunKestrumReceiver(const RoleArgs& args);
int RunNormSender(const RoleArgs& args);
int RunNormReceiver(const RoleArgs& args);
// batch: datagrams per system call (1: sendto and recv; more: sendmmsg and recvmmsg);
// segmented: each batch of the sender as one segmented send (UDP_SEGMENT).
int RunUdpSender(const RoleArgs& args, int batch, bool segmented = false);
int RunUdpReceiver(const RoleArgs& args, int batch);
int RunPgmSender(const RoleArgs& args);
int RunPgmReceiver(const RoleArgs& args);
// Opens a receiver and a sender for 10 Gbit/s and a 2 s ring on loopback and prints
// "open_ms" and "open_resident_kib" for each, then closes them.
int MeasureOpen();

// Set when the sender should close (signal or closed standard input).
bool StopRequested();
void WatchForStop();

// Prints "start_ns", then fills each record of the stream and hands it to `write`, at the
// application's pace (offerMbps; as fast as `write` takes them when 0). Returns the record count.
template <typename Write>
uint64_t OfferRecords(const RoleArgs& args, Write write) {
  const uint64_t records = args.bytes / static_cast<uint64_t>(args.payload);
  std::vector<uint8_t> record(static_cast<size_t>(args.payload));
  const int64_t start = MonotonicNs();
  std::printf("start_ns=%lld\n", static_cast<long long>(start));
  std::fflush(stdout);
  const double nsPerRecord = args.offerMbps > 0 ? args.payload * 8e3 / args.offerMbps : 0;
  for (uint64_t n = 0; n < records && !StopRequested(); ++n) {
    if (nsPerRecord > 0) {
      const int64_t due = start + static_cast<int64_t>(n * nsPerRecord);
      const int64_t now = MonotonicNs();
      if (due > now + 200000) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    FillRecord(record.data(), args.payload, n, MonotonicNs());
    write(record);
  }
  // When the last record was handed over: what follows until its delivery is the stream's tail.
  std::printf("offered_ns=%lld\n", static_cast<long long>(MonotonicNs()));
  std::fflush(stdout);
  return records;
}

}  // namespace kestrum::bench
