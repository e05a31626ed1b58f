// gethostbyname_r: the one reentrant call that gives the canonical name, the aliases and the
// addresses of a host, as the Winsock host entry carries them.
#include "platform/posix/sys_hosts.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace kestrum::sys {

int LookupHost(const char* name, HostEntry* entry) {
  std::vector<char> scratch(1024);
  struct hostent result;
  struct hostent* found = nullptr;
  int error = 0;
  for (;;) {
    const int status = gethostbyname_r(name, &result, scratch.data(), scratch.size(), &found, &error);
    if (status == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr) {
    switch (error) {
      case HOST_NOT_FOUND: return 1;
      case TRY_AGAIN: return 2;
      case NO_DATA: return 4;
      default: return 3;
    }
  }
  entry->name = found->h_name != nullptr ? found->h_name : name;
  entry->aliases.clear();
  for (char** alias = found->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    entry->aliases.emplace_back(*alias);
  }
  entry->addresses.clear();
  if (found->h_addrtype == AF_INET && found->h_length == 4) {
    for (char** address = found->h_addr_list; address != nullptr && *address != nullptr; ++address) {
      uint32_t value;
      std::memcpy(&value, *address, sizeof value);
      entry->addresses.push_back(value);
    }
  }
  return entry->addresses.empty() ? 4 : 0;
}

}  // namespace kestrum::sys
