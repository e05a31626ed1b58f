// A private name service for resolver tests: a network namespace whose hosts file, resolver
// configuration and name-service switch the test writes, a child process of the test program
// run inside it (`ip netns exec` lays the files over /etc for that process), and a DNS stub on
// the namespace's loopback. No query ever leaves the namespace.
//
// Kept apart from the platform header: it uses the POSIX socket names, which clash with the
// Windows ones. On Windows nothing here is available.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrum::test {

// Why the sandbox cannot be made here, or empty when it can.
std::string NameServiceSandboxUnavailable();

// Runs this test program again inside a new namespace with the given /etc files, with
// `gtest_filter` and the environment variable `marker` set to 1. Returns the child's exit
// status (-1 when it could not run); its output goes to *output.
int RunInNameServiceSandbox(const std::string& hosts, const std::string& gtestFilter,
                            const std::string& marker, std::string* output);

// A DNS server on 127.0.0.1:53 (the caller's namespace). Names that begin with "slow" are held
// unanswered until ReleaseHeld; every other query gets "no such name". Threads: any.
class DnsStub {
 public:
  DnsStub();
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  bool Ok() const;
  // Waits up to `milliseconds` until `count` queries in all have arrived.
  bool WaitForQueries(int count, int milliseconds);
  int Queries() const;
  // Answers every held query with the address (dotted quad).
  void ReleaseHeld(const std::string& address);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace kestrum::test
