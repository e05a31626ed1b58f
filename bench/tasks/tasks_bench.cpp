// The task queue against Asio, in one process and one run, printed as ratios:
//  - signals posted and handled per second, 1 and 2 workers, against io_context::post with as
//    many threads running the context;
//  - time-outs scheduled and fired per second, and the lateness of spread time-outs (median,
//    99th percentile), against steady_timer;
//  - timeout heap insert + extract against std::priority_queue;
//  - the thread hop: a packet handed to a thread waiting on a completion port, against a handler
//    posted to an io_context that another thread runs (what an overlapped operation that has to
//    wait pays when no thread waiting on its port saw it ready, and the reactor finished it).
// Each comparison alternates the two sides over several rounds and keeps each side's best
// round, so that other work on a shared machine does not tilt the ratios.
//   tasks_bench [--rounds N] [--signals-only [--only kestrum|asio [--workers 1|2]]]
// --only runs one side of the signal cases (--workers: one of them), for perf stat and perf
// record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "bench/tasks/bench_common.h"
#include "platform/platform.h"
#include "tasks/task_queue.h"
#include "tasks/timeout_heap.h"

using namespace kestrum::bench;

namespace {

// ---- Signals ------------------------------------------------------------------------------------

class CountingTask : public CTask {
 public:
  CountingTask(CTaskQueue* queue, Latch* latch) : CTask(queue), latch_(latch) {}
  void OnSignal(unsigned long, unsigned long, unsigned long) override { latch_->CountDown(); }

 private:
  Latch* latch_;
};

double KestrumSignals(int workers, long signals) {
  CTaskQueue queue;
  if (!queue.Create(workers)) abort();
  Latch latch;
  auto* task = new CountingTask(&queue, &latch);
  // Timed from a first signal handled: a burst posted before a worker runs would be measured
  // without the worker taking its share of the queue.
  latch.Reset(1);
  task->Signal(1, 0, 0);
  latch.Wait();
  latch.Reset(signals);
  const auto start = Clock::now();
  for (long i = 0; i < signals; ++i) task->Signal(1, 0, 0);
  latch.Wait();
  const double rate = static_cast<double>(signals) / Seconds(start, Clock::now());
  task->Shutdown();
  task->Release();
  return rate;
}

// ---- Thread hop -----------------------------------------------------------------------------------

// A packet handed to a thread that waits for it on a completion port, and handed back: half the
// round trip, in microseconds. An overlapped operation that has to wait pays this once when the
// reactor thread finished it (no waiter of its port was polling); otherwise the waiter that saw
// the socket ready runs the handler, as a reactor library does.
double KestrumHopMicros(long trips) {
  HANDLE ping = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  HANDLE pong = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (ping == nullptr || pong == nullptr) abort();
  const auto take = [](HANDLE port) {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
  };
  std::thread echo([&] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (long i = 0; i < trips; ++i) {
      take(ping);
      PostQueuedCompletionStatus(pong, 0, 0, nullptr);
    }
  });
  const auto start = Clock::now();
  for (long i = 0; i < trips; ++i) {
    PostQueuedCompletionStatus(ping, 0, 0, nullptr);
    take(pong);
  }
  const double micros = Seconds(start, Clock::now()) * 1e6 / (2.0 * static_cast<double>(trips));
  echo.join();
  CloseHandle(ping);
  CloseHandle(pong);
  return micros;
}

// ---- Time-outs ------------------------------------------------------------------------------------

// Records when each time-out fired, against when it was asked for.
class TimeoutTask : public CTask {
 public:
  TimeoutTask(CTaskQueue* queue, Latch* latch, std::vector<Clock::time_point>* due, std::vector<double>* late)
      : CTask(queue), latch_(latch), due_(due), late_(late) {}
  void OnTimeout(unsigned long index, unsigned long) override {
    if (late_ != nullptr) {
      (*late_)[index] = std::chrono::duration<double, std::milli>(Clock::now() - (*due_)[index]).count();
    }
    latch_->CountDown();
  }

 private:
  Latch* latch_;
  std::vector<Clock::time_point>* due_;
  std::vector<double>* late_;
};

double KestrumTimeoutRate(long count) {
  CTaskQueue queue;
  if (!queue.Create(1)) abort();
  Latch latch;
  auto* task = new TimeoutTask(&queue, &latch, nullptr, nullptr);
  latch.Reset(count);
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) task->ScheduleTimeout(0, static_cast<unsigned long>(i), 0);
  latch.Wait();
  const double rate = static_cast<double>(count) / Seconds(start, Clock::now());
  task->Shutdown();
  task->Release();
  return rate;
}

std::vector<unsigned> SpreadDelays(int count) {
  std::mt19937 random(11);
  std::vector<unsigned> delays(static_cast<size_t>(count));
  for (auto& d : delays) d = 1 + random() % 200;
  return delays;
}

Lateness KestrumLateness(const std::vector<unsigned>& delays) {
  CTaskQueue queue;
  if (!queue.Create(1)) abort();
  Latch latch;
  std::vector<Clock::time_point> due(delays.size());
  std::vector<double> late(delays.size());
  auto* task = new TimeoutTask(&queue, &latch, &due, &late);
  latch.Reset(static_cast<long>(delays.size()));
  for (size_t i = 0; i < delays.size(); ++i) {
    due[i] = Clock::now() + std::chrono::milliseconds(delays[i]);
    task->ScheduleTimeout(delays[i], static_cast<unsigned long>(i), 0);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  latch.Wait();
  task->Shutdown();
  task->Release();
  return Summarise(late);
}

// ---- Heap -------------------------------------------------------------------------------------------

struct PqEntry {
  uint32_t due, key1, key2, key3;
  bool operator>(const PqEntry& other) const { return due > other.due; }
};

// A steady state of `size` pending entries: each step extracts the earliest and inserts one
// later, as a timer queue does.
double HeapOpsPerSecond(int size, int steps) {
  std::mt19937 random(5);
  CTimeoutHeap heap;
  for (int i = 0; i < size; ++i) heap.Insert(random() % 100000, i, 0, 0);
  unsigned long due, k1, k2, k3, sum = 0;
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    heap.ExtractMin(&due, &k1, &k2, &k3);
    sum += k1;
    heap.Insert(due + 1 + random() % 100000, k1, k2, k3);
  }
  const double rate = steps / Seconds(start, Clock::now());
  if (sum == 1) std::puts("");
  return rate;
}

double PriorityQueueOpsPerSecond(int size, int steps) {
  std::mt19937 random(5);
  std::priority_queue<PqEntry, std::vector<PqEntry>, std::greater<PqEntry>> queue;
  for (int i = 0; i < size; ++i) queue.push(PqEntry{static_cast<uint32_t>(random() % 100000), static_cast<uint32_t>(i), 0, 0});
  unsigned long sum = 0;
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    PqEntry top = queue.top();
    queue.pop();
    sum += top.key1;
    top.due += 1 + random() % 100000;
    queue.push(top);
  }
  const double rate = steps / Seconds(start, Clock::now());
  if (sum == 1) std::puts("");
  return rate;
}

// Runs ours and the anchor alternately; keeps the best of each.
template <class Ours, class Anchor>
std::pair<double, double> BestOf(int rounds, Ours ours, Anchor anchor) {
  double best_ours = 0, best_anchor = 0;
  for (int r = 0; r < rounds; ++r) {
    best_ours = std::max(best_ours, ours());
    best_anchor = std::max(best_anchor, anchor());
  }
  return {best_ours, best_anchor};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool signals_only = false;  // for profiling
  const char* only = nullptr;  // one side's signals alone
  int only_workers = 0;         // and one worker count, 0: both
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--signals-only") == 0) signals_only = true;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[i + 1];
    if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) only_workers = std::atoi(argv[i + 1]);
  }
  int major, minor, patch;
  AsioVersion(&major, &minor, &patch);
  std::printf("task framework against Asio %d.%d.%d, best of %d rounds, %u processors\n", major, minor, patch,
              rounds, std::thread::hardware_concurrency());

  // The posting thread runs at the workers' priority for both sides, so that on a busy machine
  // it is not the poster's share of the processors that is measured.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  constexpr long kSignals = 200000;
  if (only != nullptr) {
    const bool asio = std::strcmp(only, "asio") == 0;
    for (int workers : {1, 2}) {
      if (only_workers != 0 && workers != only_workers) continue;
      double best = 0;
      for (int r = 0; r < rounds; ++r) {
        best = std::max(best, asio ? AsioSignals(workers, kSignals) : KestrumSignals(workers, kSignals));
      }
      std::printf("%s signals, %d worker%s: %.0f/s, %ld per round\n", asio ? "asio" : "kestrum", workers,
                  workers == 1 ? " " : "s", best, kSignals);
    }
    return 0;
  }
  for (int workers : {1, 2}) {
    auto r = BestOf(rounds, [&] { return KestrumSignals(workers, kSignals); },
                    [&] { return AsioSignals(workers, kSignals); });
    std::printf("signals, %d worker%s: %.0f/s, asio post (strand with 2) %.0f/s, ratio %.2f (target >= 1.0)\n", workers,
                workers == 1 ? " " : "s", r.first, r.second, r.first / r.second);
  }

  if (signals_only) return 0;

  // Lower is better here: best of each side is its smallest.
  constexpr long kTrips = 50000;
  double hop = 1e9, asioHop = 1e9;
  for (int r = 0; r < rounds; ++r) {
    hop = std::min(hop, KestrumHopMicros(kTrips));
    asioHop = std::min(asioHop, AsioHopMicros(kTrips));
  }
  std::printf("thread hop (a packet handed to a waiting thread, half a round trip): %.2f us, asio %.2f us\n",
              hop, asioHop);


  constexpr long kTimeouts = 100000;
  auto t = BestOf(rounds, [&] { return KestrumTimeoutRate(kTimeouts); }, [&] { return AsioTimeoutRate(kTimeouts); });
  std::printf("time-outs scheduled and fired: %.0f/s, asio steady_timer %.0f/s, ratio %.2f\n", t.first, t.second,
              t.first / t.second);

  const std::vector<unsigned> delays = SpreadDelays(2000);
  Lateness ours{1e9, 1e9}, asio_late{1e9, 1e9};
  for (int r = 0; r < std::max(1, rounds / 2); ++r) {
    Lateness o = KestrumLateness(delays), a = AsioLateness(delays);
    if (o.p99_ms < ours.p99_ms) ours = o;
    if (a.p99_ms < asio_late.p99_ms) asio_late = a;
  }
  std::printf("time-out lateness (2000, delays 1-200 ms): median %.2f ms, p99 %.2f ms; asio median %.2f ms, "
              "p99 %.2f ms; p99 difference %.2f ms (target <= 10)\n",
              ours.median_ms, ours.p99_ms, asio_late.median_ms, asio_late.p99_ms, ours.p99_ms - asio_late.p99_ms);

  for (int size : {1000, 100000}) {
    auto h = BestOf(rounds, [&] { return HeapOpsPerSecond(size, 2000000); },
                    [&] { return PriorityQueueOpsPerSecond(size, 2000000); });
    std::printf("heap extract+insert at %d entries: %.1f M/s, std::priority_queue %.1f M/s, ratio %.2f (target >= 0.8)\n",
                size, h.first / 1e6, h.second / 1e6, h.first / h.second);
  }
  return 0;
}
