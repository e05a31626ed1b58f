#include "tests/client/name_service_sandbox.h"

#include "tests/netns/netns.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;
#endif

namespace kestrum::test {

#if defined(_WIN32)

std::string NameServiceSandboxUnavailable() {
  return "the name-service sandbox needs Linux network and mount namespaces";
}
int RunInNameServiceSandbox(const std::string&, const std::string&, const std::string&, std::string*) {
  return -1;
}
struct DnsStub::State {};
DnsStub::DnsStub() {}
DnsStub::~DnsStub() {}
bool DnsStub::Ok() const { return false; }
bool DnsStub::WaitForQueries(int, int) { return false; }
int DnsStub::Queries() const { return 0; }
void DnsStub::ReleaseHeld(const std::string&) {}

#else

namespace {

// Every name the child looks up is answered from these files: the hosts file, then the stub.
// No other source of names (a cache daemon, a local resolver service) is consulted.
constexpr char kNsswitch[] = "hosts: files dns\n";
constexpr char kResolvConf[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  path[length] = '\0';
  return path;
}

}  // namespace

std::string NameServiceSandboxUnavailable() {
  std::string reason = netns::UnavailableReason();
  if (!reason.empty()) return reason;
  if (access("/var/run/nscd/socket", F_OK) == 0) {
    return "a name-service cache daemon (nscd) runs here and would answer from outside the "
           "test's namespace";
  }
  return "";
}

int RunInNameServiceSandbox(const std::string& hosts, const std::string& gtestFilter,
                            const std::string& marker, std::string* output) {
  netns::TestNetwork network;
  netns::Host& host = network.AddIsolatedHost();
  if (!network.Ok()) {
    *output = network.Error();
    return -1;
  }
  const std::string dir = "/etc/netns/" + host.Namespace();
  mkdir("/etc/netns", 0755);
  if (mkdir(dir.c_str(), 0755) != 0 || !WriteFile(dir + "/hosts", hosts) ||
      !WriteFile(dir + "/resolv.conf", kResolvConf) || !WriteFile(dir + "/nsswitch.conf", kNsswitch)) {
    *output = "cannot write the files of " + dir + ": " + std::strerror(errno);
    return -1;
  }

  const std::string self = SelfPath();
  const std::string filter = "--gtest_filter=" + gtestFilter;
  std::vector<std::string> argv = {"ip", "netns", "exec", host.Namespace(), self, filter};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back(marker + "=1");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  int pipeFds[2];
  int status = -1;
  if (pipe2(pipeFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "ip", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
      if (got > 0) output->append(buffer, static_cast<size_t>(got));
      else if (got < 0 && errno == EINTR) continue;
      else break;
    }
    close(pipeFds[0]);
    if (spawned == 0) {
      int wstatus = 0;
      while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
      }
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    } else {
      *output += std::string("cannot run ip: ") + std::strerror(spawned);
    }
  }
  for (const char* file : {"/hosts", "/resolv.conf", "/nsswitch.conf"}) unlink((dir + file).c_str());
  rmdir(dir.c_str());
  return status;
}

// The stub's socket and its held queries. Guarded by mu; the serving thread owns fd.
struct DnsStub::State {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread server;
  std::mutex mu;
  std::condition_variable changed;
  int queries = 0;
  struct Held {
    std::vector<unsigned char> query;
    sockaddr_in from;
  };
  std::vector<Held> held;

  // Name of the question as "a.b.c", or "" when the packet is not a plain query.
  static std::string QuestionName(const unsigned char* packet, size_t length, size_t* end) {
    std::string name;
    size_t i = 12;
    while (i < length && packet[i] != 0) {
      const size_t label = packet[i];
      if (label > 63 || i + 1 + label > length) return "";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(packet + i + 1), label);
      i += 1 + label;
    }
    if (i + 5 > length) return "";
    *end = i + 5;  // the zero, type and class
    return name;
  }

  // The reply to a query: "no such name" when address is empty, else one A record.
  void Answer(const std::vector<unsigned char>& query, const sockaddr_in& to, const std::string& address) {
    size_t end = 0;
    if (QuestionName(query.data(), query.size(), &end).empty()) return;
    std::vector<unsigned char> reply(query.begin(), query.begin() + static_cast<long>(end));
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));  // QR, RD as asked
    reply[3] = address.empty() ? 0x83 : 0x80;                          // RA, NXDOMAIN or none
    reply[4] = 0, reply[5] = 1;                                        // one question
    reply[6] = 0, reply[7] = address.empty() ? 0 : 1;                  // answers
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (!address.empty()) {
      in_addr value;
      inet_pton(AF_INET, address.c_str(), &value);
      const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.insert(reply.end(), record, record + sizeof record);
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value.s_addr);
      reply.insert(reply.end(), bytes, bytes + 4);
    }
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void Serve() {
    unsigned char packet[1500];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 12) continue;
      std::vector<unsigned char> query(packet, packet + got);
      size_t end = 0;
      const std::string name = QuestionName(packet, static_cast<size_t>(got), &end);
      std::lock_guard<std::mutex> lock(mu);
      ++queries;
      changed.notify_all();
      if (name.compare(0, 4, "slow") == 0) held.push_back(Held{query, from});
      else Answer(query, from, "");
    }
  }
};

DnsStub::DnsStub() : m_state(new State) {
  State& s = *m_state;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(s.wake, O_CLOEXEC) != 0) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    return;
  }
  s.server = std::thread([&s] { s.Serve(); });
}

DnsStub::~DnsStub() {
  State& s = *m_state;
  if (s.fd < 0) return;
  const char byte = 0;
  if (write(s.wake[1], &byte, 1) != 1) std::perror("stub wake");
  s.server.join();
  close(s.fd);
  close(s.wake[0]);
  close(s.wake[1]);
}

bool DnsStub::Ok() const { return m_state->fd >= 0; }

bool DnsStub::WaitForQueries(int count, int milliseconds) {
  std::unique_lock<std::mutex> lock(m_state->mu);
  return m_state->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [&] { return m_state->queries >= count; });
}

int DnsStub::Queries() const {
  std::lock_guard<std::mutex> lock(m_state->mu);
  return m_state->queries;
}

void DnsStub::ReleaseHeld(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_state->mu);
  for (const State::Held& held : m_state->held) m_state->Answer(held.query, held.from, address);
  m_state->held.clear();
}

#endif

}  // namespace kestrum::test
