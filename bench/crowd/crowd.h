// The simulated crowd of the crowd benchmark and what the benchmark reads of the system; kept
// apart from the engine's headers, whose Windows names the system's socket headers also define.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kestrum::crowd {

struct Options {
  int receivers = 1000;
  double seconds = 10;
  double rateMbit = 100;   // offered by the application
  double limitMbit = 400;  // the sender's bandwidth limit
  float redundancy = 1.2f;
  double lossMin = 1, lossMax = 10;  // percent
  int k = 64;
  int payload = 1400;
};

constexpr unsigned short kPort = 47000;

struct CrowdResult {
  bool ready = false;
  long long requests = 0;
  long long requestBytes = 0;
  long long repairsSeen = 0;
  long long repairsNeeded = 0;  // from the neediest receiver's merged need, per group and round
  int roundsCompared = 0;
  int roundsEqual = 0;
  std::vector<double> intervalsMs;
  std::vector<std::string> unequalRounds;  // the first few whose repairs differ from the need
  long long dataDrops = -1;  // kernel drops in the crowd's namespace
  double cpu = 0;
};

// Runs the crowd in the calling thread, which is in the crowd's namespace, bound to ownAddress,
// until stop is set; ready is set once its sockets are bound (result.ready says whether they were).
void RunCrowd(const Options& options, bool answering, const std::string& senderAddress,
              const std::string& ownAddress, std::atomic<bool>& ready, const std::atomic<bool>& stop,
              CrowdResult& result);

double Now();
// A UDP counter of /proc/net/snmp in the calling thread's namespace; -1 if missing.
long long UdpCounter(const std::string& name);
double ThreadCpuSeconds(int tid);
double OwnThreadCpuSeconds();
// The process's thread ids, ascending.
std::vector<int> Tasks();
void SleepMicroseconds(int us);
// Lets the process hold `files` descriptors; false if it may not.
bool RaiseFileLimit(int files);

}  // namespace kestrum::crowd
