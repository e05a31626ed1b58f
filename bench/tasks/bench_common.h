// What the two sides of the task benchmark share: standard types only, because Asio's POSIX
// headers and the library's Windows names cannot meet in one translation unit.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrum::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Counts down to zero and wakes the waiter.
class Latch {
 public:
  void Reset(long n) {
    std::lock_guard<std::mutex> lock(mu_);
    left_ = n;
  }
  void CountDown() {
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu_);
      done_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return left_.load() <= 0; });
  }

 private:
  std::atomic<long> left_{0};
  std::mutex mu_;
  std::condition_variable done_;
};

struct Lateness {
  double median_ms = 0;
  double p99_ms = 0;
};

inline Lateness Summarise(std::vector<double>& late) {
  std::sort(late.begin(), late.end());
  Lateness l;
  l.median_ms = late[late.size() / 2];
  l.p99_ms = late[late.size() * 99 / 100];
  return l;
}

// The Asio anchors (asio_anchors.cpp).
double AsioSignals(int threads, long signals);
// Half the round trip of a handler posted back and forth between two threads, each running its
// own io_context; microseconds.
double AsioHopMicros(long trips);
double AsioTimeoutRate(long count);
Lateness AsioLateness(const std::vector<unsigned>& delays);
// Asio's version as major.minor.patch.
void AsioVersion(int* major, int* minor, int* patch);

}  // namespace kestrum::bench
