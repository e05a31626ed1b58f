// The system resolver behind WSAAsyncGetHostByName. Its implementation is the only file that
// includes <netdb.h>, whose hostent clashes with the Windows one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::sys {

struct HostEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<uint32_t> addresses;  // IPv4, network byte order
};

// Looks the name up for IPv4 through the system's name service (hosts file, DNS, ...), blocking.
// Returns 0 with the entry filled, or the resolver's error: 1 host not found, 2 try again,
// 3 no recovery, 4 no data (the h_errno values; Winsock's are these plus 11000).
int LookupHost(const char* name, HostEntry* entry);

}  // namespace kestrum::sys
