// The crowd of the crowd benchmark (crowd_bench.cpp says what it is): plain POSIX sockets.
#include "bench/crowd/crowd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/repair_rounds.h"
#include "engine/wire_format.h"

namespace kestrum::crowd {

namespace {
// Simulates many receivers from one polling thread and compares the repairs a sender issues with
// the repairs they needed. Each data packet is drawn for loss once per receiver, which leaves a
// count per receiver and group. Each valid status packet closes the round before it and, in an
// answering crowd, turns those counts into one request per receiver; helper threads may send them
// but are joined before polling goes on. The free functions read clocks, CPU times, UDP counters
// and limits from the system.
constexpr int kWindow = 64;  // groups a simulated receiver holds
constexpr int kAnswerThreads = 8;
}  // namespace

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// UDP counters of the calling thread's namespace, by name.
long long UdpCounter(const std::string& name) {
  // The thread-self path matters: network namespaces belong to threads, so /proc/self would show
  // the main thread's counters instead.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  std::string line;
  while (std::getline(snmp, line)) {
    // The file gives two "Udp: " lines, names first and values second. The trailing space keeps
    // "UdpLite:" lines out.
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream names(header), numbers(values);
  std::string n, v;
  // Both lines are walked in step, so the nth name meets the nth value; the "Udp:" labels pair
  // with each other.
  while (names >> n && numbers >> v) {
    if (n == name) return atoll(v.c_str());
  }
  return -1;
}

double ThreadCpuSeconds(int tid) {
  char path[64];
  // The first field of schedstat is the thread's time on a CPU in nanoseconds. A thread that has
  // already ended has no such file and yields 0, so read it while the thread lives.
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  long long ns = 0;
  if (FILE* file = fopen(path, "r")) {
    if (fscanf(file, "%lld", &ns) != 1) ns = 0;
    fclose(file);
  }
  return static_cast<double>(ns) * 1e-9;
}

double OwnThreadCpuSeconds() {
  timespec cpu;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

void SleepMicroseconds(int us) { usleep(static_cast<useconds_t>(us)); }

bool RaiseFileLimit(int files) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(files);
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  // Raising the hard limit needs privilege; without it setrlimit fails and the caller gets false.
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::vector<int> Tasks() {
  std::vector<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(atoi(entry->d_name));
    closedir(dir);
  }
  // RunSender does a binary search in this list to find the threads that Open started, so the
  // order is part of the contract.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The crowd: one data and one status socket, and a request socket per receiver.
class Crowd {
 public:
  Crowd(const Options& options, bool answering, std::string senderAddress)
      : m_Options(options), m_bAnswering(answering), m_SenderAddress(std::move(senderAddress)) {}

  // Runs in the crowd's namespace until stop is set.
  void Run(const std::string& ownAddress, std::atomic<bool>& ready, const std::atomic<bool>& stop,
           CrowdResult& result) {
    // Taken before the sockets exist, so that the difference at the end covers their whole life.
    const long long dropsBefore = UdpCounter("RcvbufErrors");
    if (!Bind(ownAddress)) return;
    // The plain flag is written before the atomic one, so a thread that sees ready set also sees
    // the right result.ready.
    result.ready = true;
    ready = true;
    const int n = m_Options.receivers;
    m_Have.assign(static_cast<size_t>(n) * kWindow, 0);
    m_Built.assign(static_cast<size_t>(n) * kestrum::kMaxRequestSize, 0);
    m_BuiltLength.assign(static_cast<size_t>(n), 0);
    m_LossThreshold.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double percent =
          m_Options.lossMin + (m_Options.lossMax - m_Options.lossMin) * (n > 1 ? double(i) / (n - 1) : 0);
      // Scales a loss percentage to the 32-bit range of Random(): 1 % becomes 42949672, and a draw
      // below that loses the packet. With 1000 receivers and 1 to 10 %, receiver 0 gets 1 % and
      // receiver 999 gets 10 %.
      m_LossThreshold[static_cast<size_t>(i)] = static_cast<uint32_t>(percent / 100.0 * 4294967296.0);
    }
    m_nBurst = kestrum::ParityBurstCount(m_Options.k, m_Options.redundancy);
    pollfd polled[2] = {{m_nData, POLLIN, 0}, {m_nStatus, POLLIN, 0}};
    while (!stop) {
      // The timeout bounds how long a set stop flag goes unnoticed on a quiet network to about 50
      // ms.
      if (poll(polled, 2, 50) <= 0) continue;
      // Whatever came before a status packet is in the data socket's queue by the time the
      // status packet is in its own: take it first, so that a round's repairs count in it.
      DrainData();
      if (polled[1].revents & POLLIN) DrainStatus(result);
    }
    // Repairs that arrived after the last pass still belong in the total, though no later status
    // packet compares them.
    DrainData();
    result.repairsSeen = m_nRepairsTotal;
    result.dataDrops = UdpCounter("RcvbufErrors") - dropsBefore;
    // Covers the polling thread alone; time spent in SendBuilt's helper threads is not in it.
    result.cpu = OwnThreadCpuSeconds();
    for (int fd : m_Requests) close(fd);
    close(m_nData);
    close(m_nStatus);
  }

 private:
  int BoundSocket(const std::string& address, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool Bind(const std::string& ownAddress) {
    m_nData = BoundSocket(ownAddress, kestrum::DataPort(kPort));
    m_nStatus = BoundSocket(ownAddress, kestrum::StatusPort(kPort));
    if (m_nData < 0 || m_nStatus < 0) {
      perror("crowd: data or status socket");
      return false;
    }
    // The crowd must hear the whole stream, whatever the machine's limits.
    const int big = 64 << 20;
    // SO_RCVBUFFORCE may exceed net.core.rmem_max but needs privilege. The result is not checked:
    // on failure the socket keeps its former buffer size.
    setsockopt(m_nData, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    for (int i = 0; i < m_Options.receivers; ++i) {
      // Port 0 lets the kernel pick a free port, so each simulated receiver sends from a source
      // port of its own.
      const int fd = BoundSocket(ownAddress, 0);
      if (fd < 0) {
        perror("crowd: request socket");
        return false;
      }
      m_Requests.push_back(fd);
    }
    m_SenderRequest.sin_family = AF_INET;
    m_SenderRequest.sin_port = htons(kestrum::RequestPort(kPort));
    inet_pton(AF_INET, m_SenderAddress.c_str(), &m_SenderRequest.sin_addr);
    return true;
  }

  // A xorshift generator. Its state must never be zero, or it would stay zero; the fixed seed
  // gives every Crowd the same sequence of draws.
  uint32_t Random() {
    m_qwRandom ^= m_qwRandom << 13;
    m_qwRandom ^= m_qwRandom >> 7;
    m_qwRandom ^= m_qwRandom << 17;
    return static_cast<uint32_t>(m_qwRandom >> 32);
  }

  void DrainData() {
    constexpr int kBatch = 64;
    static thread_local uint8_t buffers[kBatch][2048];
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i], sizeof buffers[i]};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(m_nData, messages, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) OnPacket(buffers[i], static_cast<int>(messages[i].msg_len));
    }
  }

  void OnPacket(const uint8_t* packet, int length) {
    if (length < static_cast<int>(kestrum::kPacketHeaderSize)) return;
    // Zero means no stream yet: the first packet long enough fixes the stream, and packets of
    // other streams are ignored from then on.
    if (m_dwStreamId == 0) m_dwStreamId = kestrum::PacketStreamId(packet);
    if (kestrum::PacketStreamId(packet) != m_dwStreamId) return;
    const uint16_t group = kestrum::PacketGroupId(packet);
    const int index = packet[kestrum::kPacketIndexOffset];
    const int slot = group % kWindow;
    _GROUP& g = m_Groups[slot];
    // A newer group takes over the slot and clears every receiver's count for it. Group 70 falls
    // in slot 6 and evicts group 6; a late packet of group 6 is then dropped below. As 65536 is a
    // multiple of 64, the slots run on evenly when the 16-bit id wraps.
    if (!g.used || kestrum::SerialBefore(g.id, group)) {
      g = _GROUP{};
      g.used = true;
      g.id = group;
      for (int i = 0; i < m_Options.receivers; ++i) m_Have[static_cast<size_t>(i) * kWindow + slot] = 0;
    } else if (g.id != group) {
      return;  // left the window
    }
    const bool seen = (g.seen[index / 64] >> (index % 64)) & 1;
    // Indices below k + m_nBurst belong to the group's first sending, so a higher index, or a
    // second copy of any index, counts as a repair.
    if (seen || index >= m_Options.k + m_nBurst) ++m_nRepairsTotal, ++m_nRoundRepairs;
    if (seen) return;  // a copy adds nothing to any receiver
    g.seen[index / 64] |= uint64_t{1} << (index % 64);
    uint8_t* have = m_Have.data() + slot;
    const uint32_t* threshold = m_LossThreshold.data();
    for (int i = 0; i < m_Options.receivers; ++i, have += kWindow) {
      // The draw comes first in the condition, so each receiver uses one random number per new
      // packet whatever its count. The count stops at 255 instead of wrapping to 0, which would
      // make a full group look empty.
      if (Random() >= threshold[i] && *have < 255) ++*have;
    }
  }

  void DrainStatus(CrowdResult& result) {
    uint8_t packet[64];
    for (;;) {
      const ssize_t got = recv(m_nStatus, packet, sizeof packet, MSG_DONTWAIT);
      if (got < 0) return;
      kestrum::_STATUS_PACKET status;
      if (!kestrum::ReadStatusPacket(packet, static_cast<size_t>(got), status)) continue;
      const double now = Now();
      if (m_dLastStatus > 0) result.intervalsMs.push_back((now - m_dLastStatus) * 1000);
      m_dLastStatus = now;
      // The round before this one is over: all its repairs came before this packet.
      if (m_bAnswered) {
        ++result.roundsCompared;
        if (m_nRoundRepairs == m_nRoundNeeded) {
          ++result.roundsEqual;
        } else if (result.unequalRounds.size() < 8) {
          char text[96];
          snprintf(text, sizeof text, "round %u (%d of the run): %lld seen, %lld needed", m_wAnsweredRound,
                   result.roundsCompared, m_nRoundRepairs, m_nRoundNeeded);
          result.unequalRounds.push_back(text);
        }
        result.repairsNeeded += m_nRoundNeeded;
      }
      m_nRoundRepairs = 0;
      m_nRoundNeeded = 0;
      m_bAnswered = false;
      m_wAnsweredRound = status.roundId;
      if (m_bAnswering) Answer(status, result);
    }
  }

  // Every receiver's request to this status packet; the merged need is what the neediest asked.
  void Answer(const kestrum::_STATUS_PACKET& status, CrowdResult& result) {
    int neediest[kWindow] = {};
    for (int i = 0; i < m_Options.receivers; ++i) {
      // Each receiver has a fixed stretch of m_Built, so requests can be sent in parallel without
      // copying.
      uint8_t* request = m_Built.data() + static_cast<size_t>(i) * kestrum::kMaxRequestSize;
      kestrum::CRepairRequestWriter writer(request, status.streamId, status.sendTime, status.roundId);
      const uint8_t* have = m_Have.data() + static_cast<size_t>(i) * kWindow;
      for (int slot = 0; slot < kWindow; ++slot) {
        const _GROUP& g = m_Groups[slot];
        if (!g.used || !kestrum::SerialBefore(g.id, status.nextGroupId)) continue;
        // The 16-bit subtraction survives the wrap: with next group 3 and group 65530 the distance
        // is 9. Groups more than 64 back are not asked for.
        if (static_cast<uint16_t>(status.nextGroupId - g.id) > kWindow) continue;
        if (have[slot] >= m_Options.k) continue;
        const int needed = m_Options.k - have[slot];
        // When the request takes no more entries, the rest are left out, and the merged need
        // leaves them out too, since neediest is raised only after an entry is accepted.
        if (!writer.AddEntry(g.id, static_cast<uint8_t>(needed))) break;
        neediest[slot] = std::max(neediest[slot], needed);
      }
      m_BuiltLength[static_cast<size_t>(i)] = writer.Finish();
    }
    SendBuilt(result);
    for (int slot = 0; slot < kWindow; ++slot) {
      // The need is counted per group from the largest shortfall, not summed over receivers: if
      // three receivers lack 2, 5 and 3 packets, the repairs are reckoned for 5.
      if (neediest[slot] > 0)
        m_nRoundNeeded += kestrum::RepairPacketCount(static_cast<unsigned>(neediest[slot]), m_Options.redundancy);
    }
    m_bAnswered = true;
  }

  // Sends the built requests from a few threads, one system call per request (each receiver
  // has its own socket), so that a large crowd answers well within a round; waits for them.
  void SendBuilt(CrowdResult& result) {
    // One thread per 250 receivers, between 1 and 8: 1000 receivers give 4, and fewer than 500 are
    // served by the calling thread alone.
    const int threads = std::max(1, std::min(kAnswerThreads, m_Options.receivers / 250));
    std::atomic<long long> sent{0}, bytes{0};
    const auto send = [&](int first) {
      // Thread t takes receivers t, t + threads and so on, so no two threads share a socket or a
      // request.
      for (int i = first; i < m_Options.receivers; i += threads) {
        const size_t length = m_BuiltLength[static_cast<size_t>(i)];
        const uint8_t* request = m_Built.data() + static_cast<size_t>(i) * kestrum::kMaxRequestSize;
        if (sendto(m_Requests[static_cast<size_t>(i)], request, length, 0,
                   reinterpret_cast<const sockaddr*>(&m_SenderRequest), sizeof m_SenderRequest) ==
            static_cast<ssize_t>(length)) {
          sent += 1;
          bytes += static_cast<long long>(length);
        }
      }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(send, t);
    send(0);
    // The join must come before returning, as the helpers read m_Built and the counters on this
    // stack frame, and the next Answer overwrites the requests.
    for (std::thread& helper : helpers) helper.join();
    result.requests += sent;
    result.requestBytes += bytes;
  }

  struct _GROUP {
    bool used = false;
    uint16_t id = 0;
    uint64_t seen[3] = {};  // indices 0..k+127
  };

  const Options m_Options;
  const bool m_bAnswering;
  const std::string m_SenderAddress;
  int m_nData = -1, m_nStatus = -1;
  std::vector<int> m_Requests;
  std::vector<uint8_t> m_Built;       // receiver x kMaxRequestSize: this round's requests
  std::vector<size_t> m_BuiltLength;
  sockaddr_in m_SenderRequest{};
  uint32_t m_dwStreamId = 0;
  int m_nBurst = 0;
  _GROUP m_Groups[kWindow];
  std::vector<uint8_t> m_Have;  // receiver x window slot: packets it holds of the slot's group
  std::vector<uint32_t> m_LossThreshold;
  uint64_t m_qwRandom = 0x9E3779B97F4A7C15ull;
  long long m_nRepairsTotal = 0;
  long long m_nRoundRepairs = 0;
  long long m_nRoundNeeded = 0;
  // Set by Answer and cleared by the next status packet, which does the comparison; a last
  // answered round with no status packet after it is never compared.
  bool m_bAnswered = false;
  unsigned m_wAnsweredRound = 0;
  double m_dLastStatus = 0;
};

void RunCrowd(const Options& options, bool answering, const std::string& senderAddress,
              const std::string& ownAddress, std::atomic<bool>& ready, const std::atomic<bool>& stop,
              CrowdResult& result) {
  Crowd crowd(options, answering, senderAddress);
  crowd.Run(ownAddress, ready, stop, result);
  // Set again for the case where binding failed and Run returned early; otherwise the thread
  // waiting on ready would wait forever. It then finds result.ready still false.
  ready = true;
}

}  // namespace kestrum::crowd
