// The anchors of the client benchmark: uriparser, libcurl's URL API, getaddrinfo and c-ares.
// Their headers use the POSIX socket names, which clash with the Windows ones, so they live in a
// translation unit of their own behind these plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::bench {

// Parses each URL and writes it back out; returns the total length built (kept so that the
// work cannot be optimised away), or 0 when a URL failed to parse.
size_t UriparserParseBuild(const std::vector<std::string>& urls);
size_t CurlParseBuild(const std::vector<std::string>& urls);

// One blocking IPv4 lookup; the address in network byte order, or 0.
uint32_t GetaddrinfoResolve(const char* name);

// c-ares with its own channel, reused across lookups. Threads: one.
class AresResolver {
 public:
  AresResolver();
  ~AresResolver();
  AresResolver(const AresResolver&) = delete;
  AresResolver& operator=(const AresResolver&) = delete;
  bool Ok() const { return m_channel != nullptr; }
  // One asynchronous lookup driven to its end; the address in network byte order, or 0.
  uint32_t Resolve(const char* name);

 private:
  void* m_channel = nullptr;
};

// Runs this program again inside a new network namespace whose hosts file maps `name` to
// `address` and whose DNS server is nobody on its own loopback, so that no query leaves it.
// Returns the child's exit status, or -1 with *why set when the namespace cannot be made.
int RunInPrivateNameService(int argc, char** argv, const std::string& name,
                            const std::string& address, const char* marker, std::string* why);

}  // namespace kestrum::bench
