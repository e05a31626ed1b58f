#include "bench/client/peers.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kestrum::bench {

size_t UriparserParseBuild(const std::vector<std::string>& urls) {
  size_t total = 0;
  char built[2048];
  for (const std::string& url : urls) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) return 0;
    int written = 0;
    if (uriToStringA(built, &uri, sizeof built, &written) != URI_SUCCESS) {
      uriFreeUriMembersA(&uri);
      return 0;
    }
    total += static_cast<size_t>(written);
    uriFreeUriMembersA(&uri);
  }
  return total;
}

size_t CurlParseBuild(const std::vector<std::string>& urls) {
  CURLU* handle = curl_url();
  size_t total = 0;
  for (const std::string& url : urls) {
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      total = 0;
      break;
    }
    char* built = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &built, 0) != CURLUE_OK) {
      total = 0;
      break;
    }
    total += std::strlen(built);
    curl_free(built);
  }
  curl_url_cleanup(handle);
  return total;
}

uint32_t GetaddrinfoResolve(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return address;
}

AresResolver::AresResolver() {
  static const bool started = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  if (!started) return;
  ares_options options{};
  char lookups[] = "fb";  // the hosts file, then DNS, as the system's name service does
  options.lookups = lookups;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_LOOKUPS) == ARES_SUCCESS) m_channel = channel;
}

AresResolver::~AresResolver() {
  if (m_channel != nullptr) ares_destroy(static_cast<ares_channel>(m_channel));
}

uint32_t AresResolver::Resolve(const char* name) {
  struct Result {
    bool done = false;
    uint32_t address = 0;
  } result;
  ares_channel channel = static_cast<ares_channel>(m_channel);
  ares_gethostbyname(
      channel, name, AF_INET,
      [](void* arg, int status, int, hostent* host) {
        auto* r = static_cast<Result*>(arg);
        r->done = true;
        if (status == ARES_SUCCESS && host != nullptr && host->h_addr_list[0] != nullptr) {
          std::memcpy(&r->address, host->h_addr_list[0], 4);
        }
      },
      &result);
  while (!result.done) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int count = ares_fds(channel, &readers, &writers);
    if (count == 0) break;
    timeval wait{}, *limit = ares_timeout(channel, nullptr, &wait);
    select(count, &readers, &writers, nullptr, limit);
    ares_process(channel, &readers, &writers);
  }
  return result.address;
}

namespace {

int Run(std::vector<std::string> argv, char** env) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), env) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Write(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fputs(text.c_str(), file);
  return std::fclose(file) == 0;
}

}  // namespace

int RunInPrivateNameService(int argc, char** argv, const std::string& name,
                            const std::string& address, const char* marker, std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return -1;
  }
  const std::string ns = "kxb" + std::to_string(getpid()) + "n";
  const std::string dir = "/etc/netns/" + ns;
  if (Run({"ip", "netns", "add", ns}, environ) != 0) {
    *why = "cannot make a network namespace (ip netns add)";
    return -1;
  }
  Run({"ip", "-n", ns, "link", "set", "lo", "up"}, environ);
  mkdir("/etc/netns", 0755);
  mkdir(dir.c_str(), 0755);
  // Nobody listens on the namespace's port 53: a query that reached DNS would fail at once.
  const bool written = Write(dir + "/hosts", "127.0.0.1 localhost\n" + address + " " + name + "\n") &&
                       Write(dir + "/resolv.conf", "nameserver 127.0.0.1\n") &&
                       Write(dir + "/nsswitch.conf", "hosts: files dns\n");
  int status = -1;
  if (written) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    std::vector<std::string> args = {"ip", "netns", "exec", ns, self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(marker) + "=1");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    status = Run(args, envp.data());
  } else {
    *why = "cannot write " + dir;
  }
  for (const char* file : {"/hosts", "/resolv.conf", "/nsswitch.conf"}) unlink((dir + file).c_str());
  rmdir(dir.c_str());
  Run({"ip", "netns", "delete", ns}, environ);
  return status;
}

}  // namespace kestrum::bench
