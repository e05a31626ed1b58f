// The Kestrum sender and receiver of a benchmark run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/engine_e2e/roles.h"
#include "engine/reliable_multicast.h"
#include "net/socket_utils.h"

namespace kestrum::bench {
namespace {

// 1 kbit = 1024 bits for the engine.
float EngineKbps(double mbps) { return static_cast<float>(mbps * 1e6 / 1024.0); }

class Receiver : public IReliableMulticastReceiver::ICallback {
 public:
  Receiver(const RoleArgs& args)
      : m_Args(args), m_Total(args.bytes / static_cast<uint64_t>(args.payload)) {
    if (args.latency) m_Latencies.reserve(m_Total);
  }
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnData(const void* data, unsigned short length, unsigned long, int, int) override {
    const uint8_t* record = static_cast<const uint8_t*>(data);
    if (length != m_Args.payload || RecordNumber(record) != m_Next) {
      if (!m_bBroken) std::fprintf(stderr, "record %llu of %u bytes where %llu was due\n",
                                   static_cast<unsigned long long>(RecordNumber(record)), length,
                                   static_cast<unsigned long long>(m_Next));
      m_bBroken = true;
    } else {
      ++m_Next;
      m_Bytes += length;
      m_LastNs = MonotonicNs();
      if (m_Args.latency) m_Latencies.push_back(m_LastNs - RecordSendTime(record));
    }
    if (m_Next == m_Total || m_bBroken) Finish();
  }
  void OnDataLost(unsigned short group, unsigned char index, unsigned long) override {
    if (m_Lost == 0) std::fprintf(stderr, "lost group %u index %u at record %llu\n", group, index,
                                  static_cast<unsigned long long>(m_Next));
    ++m_Lost;
    m_bBroken = true;
    Finish();
  }
  bool Wait(int seconds) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Done.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_bFinished; });
  }
  void Report() {
    std::printf("bytes=%llu\nlast_ns=%lld\ncomplete=%d\nlost=%llu\n",
                static_cast<unsigned long long>(m_Bytes), static_cast<long long>(m_LastNs),
                m_Next == m_Total && !m_bBroken ? 1 : 0, static_cast<unsigned long long>(m_Lost));
    if (m_Args.latency && !m_Latencies.empty()) {
      std::sort(m_Latencies.begin(), m_Latencies.end());
      std::printf("lat_p50_us=%.1f\nlat_p99_us=%.1f\n", m_Latencies[m_Latencies.size() / 2] / 1e3,
                  m_Latencies[m_Latencies.size() * 99 / 100] / 1e3);
    }
    std::fflush(stdout);
  }

 private:
  void Finish() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bFinished = true;
    m_Done.notify_all();
  }
  const RoleArgs& m_Args;
  const uint64_t m_Total;
  uint64_t m_Next = 0, m_Bytes = 0, m_Lost = 0;
  int64_t m_LastNs = 0;
  bool m_bBroken = false;
  std::vector<int64_t> m_Latencies;
  std::mutex m_Mutex;
  std::condition_variable m_Done;
  bool m_bFinished = false;
};

// The benchmark's pre-shared key of authenticated streams.
const unsigned char kBenchKey[32] = {'k', 'e', 's', 't', 'r', 'u', 'm', ' ', 'b', 'e', 'n', 'c', 'h', ' ', 'k', 'e',
                                     'y', ' ', 'o', 'f', ' ', '3', '2', ' ', 'b', 'y', 't', 'e', 's', '!', '!', '!'};

}  // namespace

int RunKestrumReceiver(const RoleArgs& args) {
  CSocketUtils::Initialize();
  Receiver callback(args);
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&callback, 0);
  if (args.authenticated) RMSetReceiverKey(receiver, kBenchKey, sizeof kBenchKey);
  if (!receiver->Open(args.local.c_str(), args.group.c_str(), args.port, EngineKbps(args.rateMbps),
                      static_cast<float>(args.bufferSeconds), static_cast<unsigned short>(args.payload),
                      static_cast<unsigned short>(args.k))) {
    std::printf("error=open\n");
    return 1;
  }
  std::printf("ready=1\n");
  std::fflush(stdout);
  callback.Wait(args.timeoutSeconds);
  receiver->Close();
  callback.Report();
  receiver->Release();
  return 0;
}

int RunKestrumSender(const RoleArgs& args) {
  CSocketUtils::Initialize();
  WatchForStop();
  IReliableMulticastSender* sender = RMCreateSender();
  if (args.authenticated) RMSetSenderKey(sender, kBenchKey, sizeof kBenchKey);
  if (!sender->Open(args.local.c_str(), args.group.c_str(), args.port, EngineKbps(args.rateMbps),
                    static_cast<float>(args.bufferSeconds), 1, 0, static_cast<float>(args.redundancy),
                    static_cast<unsigned short>(args.payload), static_cast<unsigned short>(args.k))) {
    std::printf("error=open\n");
    return 1;
  }
  // Flushing idle groups completes the last, partial group, so that it can be repaired.
  const uint64_t records = OfferRecords(args, [&](const std::vector<uint8_t>& record) {
    sender->SendFragment(record.data(), static_cast<unsigned short>(args.payload), 0xFFFFFFFF, 1, 1, 0);
  });
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("sent_datagrams=%lu\ndata_datagrams=%llu\n", sender->GetSentPacketCount(),
              static_cast<unsigned long long>(records));
  std::fflush(stdout);
  sender->Release();
  return 0;
}

}  // namespace kestrum::bench

namespace kestrum::bench {
namespace {

long long ResidentKib() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  long long pages = 0, resident = 0;
  const int read = std::fscanf(file, "%lld %lld", &pages, &resident);
  std::fclose(file);
  return read == 2 ? resident * 4 : -1;
}

}  // namespace

int MeasureOpen() {
  CSocketUtils::Initialize();
  // 10 Gbit/s and a 2 s ring of 1400-byte payloads in groups of 64.
  const float rate = EngineKbps(10000);
  const RoleArgs args;
  Receiver callback(args);
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&callback, 0);
  IReliableMulticastSender* sender = RMCreateSender();
  long long before = ResidentKib();
  int64_t start = MonotonicNs();
  const int opened = receiver->Open("127.0.0.1", "127.0.0.1", 9400, rate, 2.0f, 1400, 64);
  const double receiverMs = (MonotonicNs() - start) / 1e6;
  const long long receiverKib = ResidentKib() - before;
  before = ResidentKib();
  start = MonotonicNs();
  const int sent = sender->Open("127.0.0.1", "127.0.0.1", 9400, rate, 2.0f, 0, 0, 1.2f, 1400, 64);
  const double senderMs = (MonotonicNs() - start) / 1e6;
  const long long senderKib = ResidentKib() - before;
  std::printf("open      receiver %s in %.2f ms, resident +%lld KiB, %d groups; sender %s in %.2f ms, "
              "resident +%lld KiB (targets: under 5 ms and 1024 KiB each)\n",
              opened ? "opened" : "FAILED", receiverMs, receiverKib, receiver->GetGroupCapacity(),
              sent ? "opened" : "FAILED", senderMs, senderKib);
  std::fflush(stdout);
  sender->Release();
  receiver->Release();
  CSocketUtils::Uninitialize();
  return opened && sent ? 0 : 1;
}

}  // namespace kestrum::bench
