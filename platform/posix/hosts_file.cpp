#include "platform/posix/hosts_file.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

namespace kestrum::sys {
namespace {

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kSwitchPath = "/etc/nsswitch.conf";

// What a file looked like when it was read: a change to any of these reads it again.
struct Signature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified = {0, 0};
  bool operator==(const Signature& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

Signature SignatureOf(const char* path) {
  Signature s;
  struct stat info;
  if (stat(path, &info) == 0) {
    s.device = info.st_dev;
    s.inode = info.st_ino;
    s.size = info.st_size;
    s.modified = info.st_mtim;
  }
  return s;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first source of the "hosts:" line is "files". Without the file glibc also asks files
// first, but then dns follows anyway, so only a file that says so counts.
bool FilesFirst() {
  std::ifstream in(kSwitchPath);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string database, source;
    if (!(words >> database) || database != "hosts:") continue;
    return words >> source && source == "files";
  }
  return false;
}

// The names and aliases of the IPv4 lines: an IPv4 lookup passes over the IPv6 ones and goes on
// to the next source.
std::unordered_set<std::string> IPv4Names() {
  std::unordered_set<std::string> names;
  std::ifstream in(kHostsPath);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    in_addr parsed;
    if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    while (words >> name) names.insert(Lower(name));
  }
  return names;
}

struct Cache {
  std::mutex mu;
  Signature hosts, nsswitch;
  bool read = false;
  bool filesFirst = false;
  std::unordered_set<std::string> names;
};

}  // namespace

bool HostsFileAnswers(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  static Cache* cache = new Cache;  // callers may outlive static destruction
  const Signature hosts = SignatureOf(kHostsPath), nsswitch = SignatureOf(kSwitchPath);
  std::lock_guard<std::mutex> lock(cache->mu);
  if (!cache->read || !(hosts == cache->hosts) || !(nsswitch == cache->nsswitch)) {
    cache->filesFirst = FilesFirst();
    cache->names = cache->filesFirst ? IPv4Names() : std::unordered_set<std::string>();
    cache->hosts = hosts;
    cache->nsswitch = nsswitch;
    cache->read = true;
  }
  return cache->filesFirst && cache->names.count(Lower(name)) != 0;
}

}  // namespace kestrum::sys
