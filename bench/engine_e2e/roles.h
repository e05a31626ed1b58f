// The processes of one benchmark run. Each role runs in its own process inside a namespace and
// reports "key=value" lines on standard output; bench_main.cpp starts them and reads the lines.
// Plain types only: the three sources that implement roles include headers that must not meet
// (the platform layer's Win32 names, the system's socket headers, NORM's API).
#pragma once

#include <stdint.h>

#include <string>

namespace kestrum::bench {

struct RoleArgs {
  std::string role;        // kestrum-send, kestrum-recv, norm-send, norm-recv, udp-send, udp-recv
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
int RunUdpSender(const RoleArgs& args);
int RunUdpReceiver(const RoleArgs& args);

// Set when the sender should close (signal or closed standard input).
bool StopRequested();
void WatchForStop();

}  // namespace kestrum::bench
