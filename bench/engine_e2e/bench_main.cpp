// End-to-end benchmark of the engine between two network namespaces joined by a veth pair, with
// NORM and plain UDP multicast measured in the same run as anchors. Linux, root. Usage:
//   engine_e2e_bench [--runs=3] [--mib=200] [--cases=open,noloss,loss5,paced300,latency100,overhead]
//                    [--impls=kestrum,kestrumkey,norm,pgm,udp,udp32,udpgso]
// kestrumkey is Kestrum with an authenticated stream (a pre-shared key at both ends).
// Each run starts a receiver process in one namespace and a sender process in the other (this
// program again, with --role=...), and reads what they report.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_e2e/roles.h"

extern char** environ;

namespace kestrum::bench {

int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000ll + t.tv_nsec;
}

void FillRecord(uint8_t* record, int payload, uint64_t number, int64_t sendTime) {
  memcpy(record, &number, 8);
  memcpy(record + 8, &sendTime, 8);
  for (int i = 16; i < payload; ++i) record[i] = static_cast<uint8_t>(number + static_cast<uint64_t>(i));
}
uint64_t RecordNumber(const uint8_t* record) {
  uint64_t n;
  memcpy(&n, record, 8);
  return n;
}
int64_t RecordSendTime(const uint8_t* record) {
  int64_t t;
  memcpy(&t, record + 8, 8);
  return t;
}

namespace {
std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }
}  // namespace

bool StopRequested() { return g_stop; }

void WatchForStop() {
  signal(SIGTERM, OnStopSignal);
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    g_stop = true;
  }).detach();
}

namespace {

// ---- Processes ---------------------------------------------------------------------------------

class Child {
 public:
  bool Start(const std::vector<std::string>& argv) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int result = posix_spawnp(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    m_nOut = out[0];
    m_nIn = in[1];
    return result == 0;
  }
  // The value of the next "key=" line, reading up to timeoutMs; "" if none came.
  std::string WaitFor(const std::string& key, int timeoutMs) {
    const int64_t end = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
      const auto it = m_Values.find(key);
      if (it != m_Values.end()) return it->second;
      const int64_t left = (end - MonotonicNs()) / 1000000;
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return "";
    }
  }
  void Stop() {
    if (m_nIn >= 0) close(m_nIn);
    m_nIn = -1;
    if (m_Pid > 0) kill(m_Pid, SIGTERM);
  }
  // Reads to the end and reaps the process; false if it has not ended within timeoutMs.
  bool Finish(int timeoutMs) {
    const int64_t end = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (MonotonicNs() < end && ReadSome(100)) {
    }
    int status = 0;
    rusage usage = {};
    if (wait4(m_Pid, &status, MonotonicNs() < end ? 0 : WNOHANG, &usage) != m_Pid) {
      kill(m_Pid, SIGKILL);
      wait4(m_Pid, &status, 0, &usage);
    }
    m_dCpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m_Pid = -1;
    close(m_nOut);
    if (m_nIn >= 0) close(m_nIn);
    return true;
  }
  double Cpu() const { return m_dCpu; }
  std::string Value(const std::string& key) const {
    const auto it = m_Values.find(key);
    return it == m_Values.end() ? "" : it->second;
  }

 private:
  // False at the end of the output or on time-out.
  bool ReadSome(int timeoutMs) {
    pollfd p = {m_nOut, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(m_nOut, buffer, sizeof buffer);
    if (n <= 0) return false;
    m_Pending.append(buffer, static_cast<size_t>(n));
    for (size_t at; (at = m_Pending.find('\n')) != std::string::npos;) {
      const std::string line = m_Pending.substr(0, at);
      m_Pending.erase(0, at + 1);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) m_Values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
  }
  pid_t m_Pid = -1;
  int m_nOut = -1, m_nIn = -1;
  std::string m_Pending;
  std::map<std::string, std::string> m_Values;
  double m_dCpu = 0;
};

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Network {
  std::string a, b, linkA, linkB;
  std::string addressA = "10.201.0.1", addressB = "10.201.0.2";
  bool Create() {
    const std::string id = std::to_string(getpid());
    a = "kbea" + id;
    b = "kbeb" + id;
    linkA = "kbva" + id;
    linkB = "kbvb" + id;
    return Run("ip netns add " + a) && Run("ip netns add " + b) &&
           Run("ip link add " + linkA + " type veth peer name " + linkB) &&
           Run("ip link set " + linkA + " netns " + a) && Run("ip link set " + linkB + " netns " + b) &&
           Run("ip -n " + a + " addr add " + addressA + "/24 dev " + linkA) &&
           Run("ip -n " + b + " addr add " + addressB + "/24 dev " + linkB) &&
           Run("ip -n " + a + " link set " + linkA + " up") && Run("ip -n " + b + " link set " + linkB + " up") &&
           Run("ip -n " + a + " link set lo up") && Run("ip -n " + b + " link set lo up");
  }
  void SetLoss(int percent) {
    Run("ip netns exec " + b + " nft delete table inet kbench");
    if (percent <= 0) return;
    Run("ip netns exec " + b + " nft add table inet kbench");
    Run("ip netns exec " + b + " nft add chain inet kbench input '{ type filter hook input priority 0; }'");
    Run("ip netns exec " + b + " nft add rule inet kbench input meta l4proto udp numgen random mod 100 '<' " +
        std::to_string(percent) + " drop");
  }
  void Destroy() {
    if (!a.empty()) Run("ip netns delete " + a);
    if (!b.empty()) Run("ip netns delete " + b);
  }
};

Network* g_network = nullptr;
void Cleanup(int) {
  if (g_network != nullptr) g_network->Destroy();
  _exit(1);
}

struct Case {
  std::string name;
  int lossPercent;
  double rateMbps, offerMbps, bufferSeconds;
  bool latency;
  std::vector<std::string> impls;
};

struct Result {
  bool complete = false;
  double goodputMbps = 0, senderCpu = 0, receiverCpu = 0, overhead = 0, p50 = 0, p99 = 0;
  std::string error;
};

std::string Self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  return path;
}

Result RunOnce(const Network& net, const Case& c, const std::string& impl, uint64_t bytes) {
  Result r;
  const int timeout = static_cast<int>(bytes * 8.0 / (std::min(c.rateMbps, 2000.0) * 1e6) * 4) + 30;
  const auto argv = [&](const std::string& ns, const std::string& role, const std::string& local,
                        const std::string& iface) {
    char number[64];
    std::vector<std::string> v = {"ip", "netns", "exec", ns, Self(), "--role=" + impl + "-" + role,
                                  "--local=" + local, "--interface=" + iface, "--group=239.201.0.1",
                                  "--bytes=" + std::to_string(bytes), "--timeout=" + std::to_string(timeout)};
    snprintf(number, sizeof number, "--rate=%g", c.rateMbps);
    v.push_back(number);
    snprintf(number, sizeof number, "--offer=%g", c.offerMbps);
    v.push_back(number);
    snprintf(number, sizeof number, "--buffer=%g", c.bufferSeconds);
    v.push_back(number);
    if (c.latency) v.push_back("--latency");
    return v;
  };
  Child receiver, sender;
  if (!receiver.Start(argv(net.b, "recv", net.addressB, net.linkB)) || receiver.WaitFor("ready", 30000) != "1") {
    r.error = "receiver did not start " + receiver.Value("error");
    receiver.Stop();
    receiver.Finish(5000);
    return r;
  }
  if (!sender.Start(argv(net.a, "send", net.addressA, net.linkA)) || sender.WaitFor("start_ns", 30000).empty()) {
    r.error = "sender did not start " + sender.Value("error");
  }
  receiver.WaitFor("complete", (timeout + 30) * 1000);
  sender.Stop();
  sender.Finish(30000);
  receiver.Stop();
  receiver.Finish(30000);
  const double start = std::atof(sender.Value("start_ns").c_str());
  const double last = std::atof(receiver.Value("last_ns").c_str());
  const double delivered = std::atof(receiver.Value("bytes").c_str());
  r.complete = receiver.Value("complete") == "1";
  r.goodputMbps = last > start ? delivered * 8 / ((last - start) / 1e9) / 1e6 : 0;
  r.senderCpu = sender.Cpu();
  r.receiverCpu = receiver.Cpu();
  const double sent = std::atof(sender.Value("sent_datagrams").c_str());
  const double data = std::atof(sender.Value("data_datagrams").c_str());
  r.overhead = data > 0 ? sent / data : 0;
  r.p50 = std::atof(receiver.Value("lat_p50_us").c_str());
  r.p99 = std::atof(receiver.Value("lat_p99_us").c_str());
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Orchestrate(int runs, uint64_t bytes, const std::string& cases, const std::string& impls) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  Network net;
  g_network = &net;
  signal(SIGINT, Cleanup);
  signal(SIGTERM, Cleanup);
  if (!net.Create()) {
    std::fprintf(stderr, "could not make the namespaces (iproute2, veth)\n");
    net.Destroy();
    return 2;
  }
  std::vector<Case> all = {
      {"noloss", 0, 10000, 0, 0.3, false, {"kestrum", "kestrumkey", "norm", "pgm", "udp", "udp32", "udpgso"}},
      {"loss5", 5, 1000, 0, 3, false, {"kestrum", "norm", "pgm"}},
      {"paced300", 0, 300, 0, 2, false, {"kestrum", "norm", "pgm"}},
      {"latency100", 0, 100, 80, 2, true, {"kestrum", "norm", "pgm"}},
      {"overhead1", 1, 200, 0, 4, false, {"kestrum"}},
      {"overhead5", 5, 200, 0, 4, false, {"kestrum"}},
      {"overhead10", 10, 200, 0, 4, false, {"kestrum"}},
      {"overhead20", 20, 200, 0, 4, false, {"kestrum"}},
  };
  std::printf("%llu MiB per run, %d runs; goodput = bytes delivered in order / (sender start .. last delivery)\n",
              static_cast<unsigned long long>(bytes >> 20), runs);
  if (cases.find("open") != std::string::npos) {
    // The cost of opening a fast, long ring: measured in a process of its own, three times.
    for (int i = 0; i < runs; ++i) {
      std::fflush(stdout);
      std::system((Self() + " --role=open-figure").c_str());
    }
  }
  for (const Case& c : all) {
    const std::string family = c.name.rfind("overhead", 0) == 0 ? "overhead" : c.name;
    if (cases.find(family) == std::string::npos) continue;
    net.SetLoss(c.lossPercent);
    std::map<std::string, double> medians, senderCpuPer100, receiverCpuPer100, p50s, p99s, worstP99s;
    for (const std::string& impl : c.impls) {
      if (!impls.empty() && ("," + impls + ",").find("," + impl + ",") == std::string::npos) continue;
      std::vector<double> goodput, senderCpu, receiverCpu, overhead, p50, p99;
      int complete = 0;
      for (int i = 0; i < runs; ++i) {
        const Result r = RunOnce(net, c, impl, bytes);
        complete += r.complete;
        goodput.push_back(r.goodputMbps);
        senderCpu.push_back(r.senderCpu);
        receiverCpu.push_back(r.receiverCpu);
        overhead.push_back(r.overhead);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        std::printf("  %-10s %-8s run %d: %s %8.1f Mbit/s  cpu sender %.2f s receiver %.2f s", c.name.c_str(),
                    impl.c_str(), i + 1, r.complete ? "complete  " : "INCOMPLETE", r.goodputMbps, r.senderCpu,
                    r.receiverCpu);
        if (r.overhead > 0 && impl.rfind("kestrum", 0) == 0) std::printf("  overhead %.3f", r.overhead);
        if (c.latency) std::printf("  latency p50 %.0f us p99 %.0f us", r.p50, r.p99);
        if (!r.error.empty()) std::printf("  (%s)", r.error.c_str());
        std::printf("\n");
        std::fflush(stdout);
      }
      const double lo = *std::min_element(goodput.begin(), goodput.end());
      const double hi = *std::max_element(goodput.begin(), goodput.end());
      medians[impl] = Median(goodput);
      p50s[impl] = Median(p50);
      p99s[impl] = Median(p99);
      worstP99s[impl] = *std::max_element(p99.begin(), p99.end());
      senderCpuPer100[impl] = Median(senderCpu) * (100.0 * (1 << 20)) / static_cast<double>(bytes);
      receiverCpuPer100[impl] = Median(receiverCpu) * (100.0 * (1 << 20)) / static_cast<double>(bytes);
      std::printf("%-10s %-8s median %8.1f Mbit/s (spread %.1f %%), %d/%d complete, cpu sender %.2f s receiver %.2f s",
                  c.name.c_str(), impl.c_str(), Median(goodput), hi > 0 ? (hi - lo) * 100 / hi : 0, complete, runs,
                  Median(senderCpu), Median(receiverCpu));
      if (impl == "kestrum") std::printf(", overhead %.3f datagrams per data packet", Median(overhead));
      if (c.latency) std::printf(", latency p50 %.0f us p99 %.0f us", Median(p50), Median(p99));
      std::printf("\n");
      std::fflush(stdout);
    }
    if (medians.count("kestrumkey") && medians["kestrum"] > 0) {
      std::printf("%-10s kestrum authenticated / plain goodput: %.2f\n", c.name.c_str(),
                  medians["kestrumkey"] / medians["kestrum"]);
      if (medians.count("udp") && medians["udp"] > 0)
        std::printf("%-10s kestrum authenticated / plain udp goodput: %.2f\n", c.name.c_str(),
                    medians["kestrumkey"] / medians["udp"]);
      for (const char* impl : {"kestrum", "kestrumkey"})
        std::printf("%-10s %-10s cpu per 100 MiB: sender %.3f s, receiver %.3f s\n", c.name.c_str(), impl,
                    senderCpuPer100[impl], receiverCpuPer100[impl]);
    }
    if (medians.count("norm") && medians["norm"] > 0)
      std::printf("%-10s kestrum / norm goodput: %.2f\n", c.name.c_str(), medians["kestrum"] / medians["norm"]);
    if (medians.count("pgm") && medians["pgm"] > 0)
      std::printf("%-10s kestrum / openpgm goodput: %.2f\n", c.name.c_str(), medians["kestrum"] / medians["pgm"]);
    if (c.latency && p50s.count("kestrum")) {
      std::printf("%-10s kestrum latency: worst run's p99 %.0f us\n", c.name.c_str(), worstP99s["kestrum"]);
      for (const char* anchor : {"pgm", "norm"}) {
        if (p50s.count(anchor) && p50s[anchor] > 0 && p99s[anchor] > 0)
          std::printf("%-10s kestrum / %s latency: p50 %.2f, p99 %.2f (medians of the runs)\n", c.name.c_str(),
                      anchor == std::string("pgm") ? "openpgm" : anchor, p50s["kestrum"] / p50s[anchor],
                      p99s["kestrum"] / p99s[anchor]);
      }
    }
    if (medians.count("udp") && medians["udp"] > 0)
      std::printf("%-10s kestrum / plain udp goodput: %.2f\n", c.name.c_str(), medians["kestrum"] / medians["udp"]);
    if (medians.count("udp32") && medians["udp32"] > 0)
      std::printf("%-10s kestrum / plain udp in batches of 32 goodput: %.2f\n", c.name.c_str(),
                  medians["kestrum"] / medians["udp32"]);
    if (medians.count("udpgso") && medians["udpgso"] > 0)
      std::printf("%-10s kestrum / plain udp in segmented sends of 32 goodput: %.2f\n", c.name.c_str(),
                  medians["kestrum"] / medians["udpgso"]);
  }
  net.SetLoss(0);
  net.Destroy();
  return 0;
}

}  // namespace
}  // namespace kestrum::bench

int main(int argc, char** argv) {
  using namespace kestrum::bench;
  RoleArgs args;
  int runs = 3;
  uint64_t mib = 200;
  std::string cases = "open,noloss,loss5,paced300,latency100,overhead";
  std::string impls;  // all of each case's when empty
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* key) -> const char* {
      const size_t n = strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--role=")) args.role = v;
    else if (const char* v = value("--local=")) args.local = v;
    else if (const char* v = value("--interface=")) args.interface = v;
    else if (const char* v = value("--group=")) args.group = v;
    else if (const char* v = value("--bytes=")) args.bytes = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--rate=")) args.rateMbps = std::atof(v);
    else if (const char* v = value("--offer=")) args.offerMbps = std::atof(v);
    else if (const char* v = value("--buffer=")) args.bufferSeconds = std::atof(v);
    else if (const char* v = value("--timeout=")) args.timeoutSeconds = std::atoi(v);
    else if (a == "--latency") args.latency = true;
    else if (const char* v = value("--runs=")) runs = std::atoi(v);
    else if (const char* v = value("--mib=")) mib = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--cases=")) cases = v;
    else if (const char* v = value("--impls=")) impls = v;
  }
  if (args.role.empty()) return Orchestrate(runs, mib << 20, cases, impls);
  if (args.role == "open-figure") return MeasureOpen();
  if (args.role == "kestrum-send") return RunKestrumSender(args);
  if (args.role == "kestrum-recv") return RunKestrumReceiver(args);
  args.authenticated = true;
  if (args.role == "kestrumkey-send") return RunKestrumSender(args);
  if (args.role == "kestrumkey-recv") return RunKestrumReceiver(args);
  args.authenticated = false;
  if (args.role == "norm-send") return RunNormSender(args);
  if (args.role == "norm-recv") return RunNormReceiver(args);
  if (args.role == "udp-send") return RunUdpSender(args, 1);
  if (args.role == "udp-recv") return RunUdpReceiver(args, 1);
  if (args.role == "udp32-send") return RunUdpSender(args, 32);
  if (args.role == "udp32-recv") return RunUdpReceiver(args, 32);
  if (args.role == "udpgso-send") return RunUdpSender(args, 32, true);
  if (args.role == "udpgso-recv") return RunUdpReceiver(args, 32);
  if (args.role == "pgm-send") return RunPgmSender(args);
  if (args.role == "pgm-recv") return RunPgmReceiver(args);
  std::fprintf(stderr, "unknown role %s\n", args.role.c_str());
  return 2;
}
