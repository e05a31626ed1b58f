// Sender pacing and cost on loopback: the rate achieved against the rate configured at several
// limits, the send thread's share of a core, and the highest packet rate without a limit.
//
//   sender_bench [--seconds S] [--payload BYTES] [--drain] [--rate MBITS|-1]
//
// --rate runs one limit in Mbit/s (-1: only the run without a limit).
//
// Linux only: the send thread's CPU time, and the time it was ready to run but waited for a
// processor ("ready, idle": a loaded machine), are read from /proc/self/task/<tid>/schedstat.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/reliable_multicast.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/platform.h"

namespace {

std::set<int> TaskIds() {
  std::set<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.insert(atoi(entry->d_name));
    closedir(dir);
  }
  return ids;
}

struct ThreadTimes {
  long long cpuNs = -1;   // on a processor
  long long waitNs = -1;  // runnable, waiting for a processor
};

ThreadTimes ReadThreadTimes(int tid) {
  ThreadTimes times;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  if (FILE* file = fopen(path, "r")) {
    if (fscanf(file, "%lld %lld", &times.cpuNs, &times.waitNs) != 2) times = ThreadTimes{};
    fclose(file);
  }
  return times;
}

double Seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Result {
  double configuredBps = 0;  // bits per second
  double achievedBps = 0;
  double packetsPerSecond = 0;
  double sendThreadShare = 0;  // of one core
  double cpuNsPerPacket = 0;
  double runQueueShare = 0;  // of the time, the send thread was ready but not running
};

struct Options {
  double seconds = 6;
  unsigned short payload = 1000;
  bool drain = false;
  double onlyMbits = 0;  // one limit instead of the table (0: all; -1: no limit only)
};

// Receives and drops what arrives at the data port, when asked; otherwise the socket only holds
// the port and the kernel drops what does not fit its buffer.
class Sink {
 public:
  bool Open(unsigned short port, bool drain) {
    if (!m_Socket.Create(CIpAddress("127.0.0.1", port))) return false;
    if (!drain) return true;
    if (!m_Event.Create() || !m_Event.Select(m_Socket.GetHandle(), FD_READ)) return false;
    m_Thread = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!m_bStop) {
        m_Event.Reset();
        unsigned long received = 0;
        CIpAddress from;
        while (m_Socket.Receive(buffer.data(), static_cast<unsigned long>(buffer.size()), received, from)) {
        }
        WaitForSingleObject(m_Event.GetHandle(), 50);
      }
    });
    return true;
  }
  ~Sink() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  CUDPSocket m_Socket;
  CNetworkEvent m_Event;
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
};

bool Run(const Options& options, double rateKbps, float bufferSeconds, unsigned short port, Result& result) {
  Sink data, status;
  if (!data.Open(port, options.drain) || !status.Open(static_cast<unsigned short>(port + 1), false)) {
    fprintf(stderr, "ports %u and %u are taken\n", port, port + 1);
    return false;
  }
  IReliableMulticastSender* sender = RMCreateSender();
  const std::set<int> before = TaskIds();
  if (!sender->Open("127.0.0.1", "127.0.0.1", port, static_cast<float>(rateKbps), bufferSeconds, 0, 0,
                    1.2f, options.payload, 32)) {
    fprintf(stderr, "Open failed at %.0f kbit/s\n", rateKbps);
    sender->Release();
    return false;
  }
  std::vector<int> senderThreads;
  for (int tid : TaskIds())
    if (!before.count(tid)) senderThreads.push_back(tid);

  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<unsigned char> payload(options.payload, 0x5A);
    while (!stop) sender->SendFragment(payload.data(), options.payload, 100, 1, 1, 0);
  });
  Sleep(500);  // past the first, undelayed datagrams and the start of the pacing

  // The send thread is the busier of the two the sender started; sample both at both ends.
  std::vector<ThreadTimes> times0;
  for (int tid : senderThreads) times0.push_back(ReadThreadTimes(tid));
  const double t0 = Seconds();
  const double bytes0 = sender->GetSentBytes();
  const unsigned long packets0 = sender->GetSentPacketCount();
  Sleep(static_cast<DWORD>(options.seconds * 1000));
  const double t1 = Seconds();
  const double bytes1 = sender->GetSentBytes();
  const unsigned long packets1 = sender->GetSentPacketCount();
  long long sendCpu = 0, sendWait = 0;
  for (size_t i = 0; i < senderThreads.size(); ++i) {
    const ThreadTimes now = ReadThreadTimes(senderThreads[i]);
    if (now.cpuNs - times0[i].cpuNs > sendCpu) {
      sendCpu = now.cpuNs - times0[i].cpuNs;
      sendWait = now.waitNs - times0[i].waitNs;
    }
  }
  stop = true;
  producer.join();
  sender->Release();

  const double elapsed = t1 - t0;
  const double packets = static_cast<double>(packets1 - packets0);
  result.configuredBps = rateKbps * 1024;
  result.achievedBps = (bytes1 - bytes0) * 8 / elapsed;
  result.packetsPerSecond = packets / elapsed;
  result.sendThreadShare = static_cast<double>(sendCpu) / 1e9 / elapsed;
  result.cpuNsPerPacket = packets > 0 ? static_cast<double>(sendCpu) / packets : 0;
  result.runQueueShare = static_cast<double>(sendWait) / 1e9 / elapsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) options.seconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "--payload") && i + 1 < argc) options.payload = static_cast<unsigned short>(atoi(argv[++i]));
    else if (!strcmp(argv[i], "--drain")) options.drain = true;
    else if (!strcmp(argv[i], "--rate") && i + 1 < argc) options.onlyMbits = atof(argv[++i]);
    else {
      fprintf(stderr, "usage: %s [--seconds S] [--payload BYTES] [--drain] [--rate MBITS|-1]\n", argv[0]);
      return 2;
    }
  }
  if (options.seconds < 5) options.seconds = 5;
  if (!CSocketUtils::Initialize()) return 1;

  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unsigned short port = static_cast<unsigned short>(30000 + (now.QuadPart / 1000) % 5000 * 4);

  printf("payload %u bytes, k 32, redundancy 1.2, %.1f s per run, receiver %s\n", options.payload,
         options.seconds, options.drain ? "draining" : "not reading");
  printf("%12s %14s %14s %10s %12s %12s %12s %12s\n", "limit", "configured", "achieved", "error",
         "packets/s", "send thread", "CPU/packet", "ready, idle");
  const double mbits[] = {1, 10, 100, 300, 1000};
  for (double m : mbits) {
    if (options.onlyMbits != 0 && m != options.onlyMbits) continue;
    Result r;
    // 1 kbit is 1024 bits to the sender; configure m x 10^6 bit/s exactly.
    if (!Run(options, m * 1e6 / 1024, 0.25f, port, r)) return 1;
    port = static_cast<unsigned short>(port + 4);
    printf("%9.0f Mb %11.3f Mb %11.3f Mb %+9.2f%% %12.0f %11.1f%% %9.0f ns %11.1f%%\n", m,
           r.configuredBps / 1e6, r.achievedBps / 1e6, (r.achievedBps / r.configuredBps - 1) * 100,
           r.packetsPerSecond, r.sendThreadShare * 100, r.cpuNsPerPacket, r.runQueueShare * 100);
    fflush(stdout);
  }
  if (options.onlyMbits > 0) return 0;
  Result r;
  // No practical limit: 10^9 kbit/s, with a ring of a few ms.
  if (!Run(options, 1e9, 0.0002f, port, r)) return 1;
  printf("%12s %14s %11.3f Mb %10s %12.0f %11.1f%% %9.0f ns %11.1f%%\n", "none", "-",
         r.achievedBps / 1e6, "-", r.packetsPerSecond, r.sendThreadShare * 100, r.cpuNsPerPacket,
         r.runQueueShare * 100);
  CSocketUtils::Uninitialize();
  return 0;
}
