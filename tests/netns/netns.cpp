#include "tests/netns/netns.h"

#include <atomic>
#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;
#endif

namespace kestrum::netns {

#if defined(_WIN32)

std::string UnavailableReason() {
  return "network namespaces exist only on Linux; this test runs in the Linux build";
}

std::string DropRulesUnavailableReason() { return UnavailableReason(); }

Host::Host(TestNetwork& network, std::string name)
    : m_network(network), m_namespace(std::move(name)) {}
bool Host::Run(const std::function<void()>&) const { return false; }
bool Host::Ip(const std::vector<std::string>&) { return false; }
bool Host::AddAddress(int) { return false; }
int Host::AddDropRule(const std::string&, const std::string&) { return -1; }
bool Host::RemoveDropRule(const std::string&, int) { return false; }
bool Host::ClearDropRules() { return false; }
bool Host::EnsureDropChain(const std::string&) { return false; }

TestNetwork::TestNetwork() : m_error(UnavailableReason()) {}
TestNetwork::~TestNetwork() {}
Host& TestNetwork::AddHost(int) {
  m_hosts.emplace_back(new Host(*this, ""));
  return *m_hosts.back();
}
Host& TestNetwork::AddIsolatedHost() { return AddHost(0); }
std::string TestNetwork::SubnetAddress(int hostPart) const {
  return m_subnet + std::to_string(hostPart);
}
bool TestNetwork::IpIn(const std::string&, const std::vector<std::string>&) { return false; }
bool TestNetwork::Command(const std::vector<std::string>&, std::string*) { return false; }
bool TestNetwork::AddNamespace(const std::string&) { return false; }
bool TestNetwork::EnsureSwitch() { return false; }
bool TestNetwork::WaitUntilUp(const std::string&, const std::string&) { return false; }

#else

namespace {

constexpr char kNamePrefix[] = "kxt";
constexpr char kDropTable[] = "kestrum_drop";
// Links come up within milliseconds; the bound only guards against a broken host.
constexpr auto kLinkUpBound = std::chrono::seconds(20);

// Runs argv (searched in PATH) and returns its exit status; its standard output and error go to
// *output. posix_spawn, since other threads may be running.
int Spawn(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipeFds[0]);
  if (output != nullptr) *output = text;
  if (spawned != 0) {
    if (output != nullptr) *output = argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Deletes namespaces that tests of processes no longer alive left behind (a crash skips the
// destructors). Only names of the form kxt<pid>... are touched.
void DeleteStaleNamespaces() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, sizeof kNamePrefix - 1, kNamePrefix) != 0) continue;
    const char* digits = name.c_str() + sizeof kNamePrefix - 1;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || pid <= 0 || *end != 'n') continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) Spawn({"ip", "netns", "delete", name}, nullptr);
}

std::string CheckAvailable() {
  if (geteuid() != 0) {
    return "network namespaces need root (CAP_SYS_ADMIN); run the tests as root to include the "
           "multi-host tests";
  }
  std::string output;
  if (Spawn({"ip", "-V"}, &output) != 0) {
    return "the 'ip' command (iproute2) is missing: " + output;
  }
  DeleteStaleNamespaces();
  // A trial network: a switch, a host on it, and a thread that enters the host.
  TestNetwork probe;
  Host& host = probe.AddHost(1);
  if (!probe.Ok()) return "cannot make network namespaces here: " + probe.Error();
  if (!host.Run([] {})) return "cannot enter a network namespace here: " + probe.Error();
  return "";
}

}  // namespace

std::string UnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] { reason = CheckAvailable(); });
  return reason;
}

std::string DropRulesUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    reason = UnavailableReason();
    std::string output;
    if (reason.empty() && Spawn({"nft", "--version"}, &output) != 0) {
      reason = "the 'nft' command (nftables) is missing, so no loss can be made between test "
               "hosts: install nftables to include the lossy multi-host tests";
    }
  });
  return reason;
}

Host::Host(TestNetwork& network, std::string name)
    : m_network(network), m_namespace(std::move(name)) {}

bool Host::Run(const std::function<void()>& fn) const {
  bool entered = false;
  std::string failure;
  std::thread worker([&] {
    const std::string path = "/run/netns/" + m_namespace;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = "open " + path + ": " + std::strerror(errno);
      return;
    }
    // Only this thread changes namespace; the test's own thread stays where it was.
    const int result = setns(fd, CLONE_NEWNET);
    const int error = errno;
    close(fd);
    if (result != 0) {
      failure = "setns " + m_namespace + ": " + std::strerror(error);
      return;
    }
    entered = true;
    fn();
  });
  worker.join();
  if (!entered && m_network.m_error.empty()) m_network.m_error = failure;
  return entered;
}

bool Host::Ip(const std::vector<std::string>& args) { return m_network.IpIn(m_namespace, args); }

bool Host::AddAddress(int hostPart) {
  return Ip({"addr", "add", m_network.SubnetAddress(hostPart) + "/24", "brd", "+", "dev", "eth0"});
}

bool Host::EnsureDropChain(const std::string& hook) {
  for (const std::string& chain : m_dropChains) {
    if (chain == hook) return true;
  }
  const std::string table = std::string("inet ") + kDropTable;
  if (!m_network.Command({"ip", "netns", "exec", m_namespace, "nft",
                          "add table " + table + "; add chain " + table + " " + hook +
                              " { type filter hook " + hook + " priority 0; policy accept; }"})) {
    return false;
  }
  m_dropChains.push_back(hook);
  return true;
}

int Host::AddDropRule(const std::string& hook, const std::string& match) {
  if (!EnsureDropChain(hook)) return -1;
  std::string output;
  if (!m_network.Command(
          {"ip", "netns", "exec", m_namespace, "nft", "--echo", "--handle",
           std::string("add rule inet ") + kDropTable + " " + hook + " " + match + " drop"},
          &output)) {
    return -1;
  }
  const size_t at = output.find("# handle ");
  if (at == std::string::npos) {
    m_network.m_error = "nft gave no rule handle: " + output;
    return -1;
  }
  return std::atoi(output.c_str() + at + 9);
}

bool Host::RemoveDropRule(const std::string& hook, int handle) {
  return m_network.Command({"ip", "netns", "exec", m_namespace, "nft",
                            std::string("delete rule inet ") + kDropTable + " " + hook +
                                " handle " + std::to_string(handle)});
}

bool Host::ClearDropRules() {
  if (m_dropChains.empty()) return true;
  m_dropChains.clear();
  return m_network.Command(
      {"ip", "netns", "exec", m_namespace, "nft", std::string("delete table inet ") + kDropTable});
}

TestNetwork::TestNetwork() {
  static std::atomic<int> counter{0};
  const int pid = static_cast<int>(getpid());
  const int serial = counter++;
  m_prefix = std::string(kNamePrefix) + std::to_string(pid) + "n" + std::to_string(serial);
  m_subnet = "10." + std::to_string(64 + pid % 128) + "." + std::to_string(serial % 256) + ".";
}

TestNetwork::~TestNetwork() {
  // Deleting a namespace destroys its interfaces, and with them the veth peers and bridge ports.
  for (auto it = m_namespaces.rbegin(); it != m_namespaces.rend(); ++it) {
    Spawn({"ip", "netns", "delete", *it}, nullptr);
  }
}

std::string TestNetwork::SubnetAddress(int hostPart) const {
  return m_subnet + std::to_string(hostPart);
}

bool TestNetwork::Command(const std::vector<std::string>& argv, std::string* output) {
  if (!m_error.empty()) return false;
  std::string text;
  const int status = Spawn(argv, &text);
  if (output != nullptr) *output = text;
  if (status != 0) {
    m_error = "'" + Joined(argv) + "' failed: " + text;
    return false;
  }
  return true;
}

bool TestNetwork::IpIn(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return Command(argv);
}

bool TestNetwork::AddNamespace(const std::string& name) {
  if (!Command({"ip", "netns", "add", name})) return false;
  m_namespaces.push_back(name);
  return IpIn(name, {"link", "set", "lo", "up"});
}

bool TestNetwork::EnsureSwitch() {
  if (!m_switch.empty()) return Ok();
  m_switch = m_prefix + "sw";
  // No snooping: the bridge floods every group, as a plain switch does.
  return AddNamespace(m_switch) &&
         IpIn(m_switch, {"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
         IpIn(m_switch, {"link", "set", "br0", "up"});
}

bool TestNetwork::WaitUntilUp(const std::string& ns, const std::string& device) {
  const auto deadline = std::chrono::steady_clock::now() + kLinkUpBound;
  std::string output;
  for (;;) {
    if (!Command({"ip", "-n", ns, "-o", "-d", "link", "show", "dev", device}, &output)) {
      return false;
    }
    const bool up = output.find("LOWER_UP") != std::string::npos;
    const bool bridged = output.find("bridge_slave") == std::string::npos ||
                         output.find("state forwarding") != std::string::npos;
    if (up && bridged) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      m_error = device + " in " + ns + " did not come up: " + output;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Host& TestNetwork::AddHost(int hostPart) {
  const std::string port = "p" + std::to_string(m_hosts.size() + 1);
  m_hosts.emplace_back(new Host(*this, m_prefix + "h" + std::to_string(m_hosts.size() + 1)));
  Host& host = *m_hosts.back();
  host.m_address = SubnetAddress(hostPart);
  const std::string& ns = host.m_namespace;
  // The peer is made directly in the switch namespace, so no name passes through the root one.
  (void)(EnsureSwitch() && AddNamespace(ns) &&
         IpIn(ns,
              {"link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", m_switch}) &&
         IpIn(m_switch, {"link", "set", port, "master", "br0"}) &&
         IpIn(m_switch, {"link", "set", port, "up"}) && host.AddAddress(hostPart) &&
         IpIn(ns, {"link", "set", "eth0", "up"}) && WaitUntilUp(ns, "eth0") &&
         WaitUntilUp(m_switch, port));
  return host;
}

Host& TestNetwork::AddIsolatedHost() {
  m_hosts.emplace_back(new Host(*this, m_prefix + "h" + std::to_string(m_hosts.size() + 1)));
  Host& host = *m_hosts.back();
  AddNamespace(host.m_namespace);
  return host;
}

#endif

}  // namespace kestrum::netns
