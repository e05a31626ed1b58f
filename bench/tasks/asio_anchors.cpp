// The Asio side of the task benchmark: io_context::post (through a strand where several threads
// run it) and steady_timer.
#include <asio.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "bench/tasks/bench_common.h"

namespace kestrum::bench {
namespace {
// Asio's threads get the task queue's worker priority (nice -15 where permitted), so that both
// sides run under the same conditions on a busy machine.
void RaisePriority() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -15); }
}  // namespace

double AsioSignals(int threads, long signals) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] {
    RaisePriority();
    context.run();
  });
  // A task runs its handlers one at a time, whatever the number of workers: with more than one
  // thread Asio needs a strand to promise the same.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(context);
  Latch latch;
  // Timed from a first handler run, as the task queue's side is.
  latch.Reset(1);
  asio::post(context, [&latch] { latch.CountDown(); });
  latch.Wait();
  latch.Reset(signals);
  const auto start = Clock::now();
  if (threads > 1) {
    for (long i = 0; i < signals; ++i) asio::post(strand, [&latch] { latch.CountDown(); });
  } else {
    for (long i = 0; i < signals; ++i) asio::post(context, [&latch] { latch.CountDown(); });
  }
  latch.Wait();
  const double rate = static_cast<double>(signals) / Seconds(start, Clock::now());
  guard.reset();
  context.stop();
  for (auto& t : runners) t.join();
  return rate;
}

double AsioHopMicros(long trips) {
  asio::io_context here, there;
  auto hereGuard = asio::make_work_guard(here);
  auto thereGuard = asio::make_work_guard(there);
  std::thread runner([&] {
    RaisePriority();
    there.run();
  });
  long left = trips;
  std::function<void()> ping = [&] {
    asio::post(there, [&] {
      asio::post(here, [&] {
        if (--left > 0) ping(); else here.stop();
      });
    });
  };
  const auto start = Clock::now();
  ping();
  here.run();
  const double micros = Seconds(start, Clock::now()) * 1e6 / (2.0 * static_cast<double>(trips));
  thereGuard.reset();
  there.stop();
  runner.join();
  return micros;
}

double AsioTimeoutRate(long count) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] {
    RaisePriority();
    context.run();
  });
  Latch latch;
  latch.Reset(count);
  std::vector<std::unique_ptr<asio::steady_timer>> timers(static_cast<size_t>(count));
  const auto start = Clock::now();
  for (auto& timer : timers) {
    // Armed on the context's thread, as a task schedules its own time-outs.
    asio::post(context, [&context, &timer, &latch] {
      timer = std::make_unique<asio::steady_timer>(context, std::chrono::milliseconds(0));
      timer->async_wait([&latch](const std::error_code&) { latch.CountDown(); });
    });
  }
  latch.Wait();
  const double rate = static_cast<double>(count) / Seconds(start, Clock::now());
  guard.reset();
  context.stop();
  runner.join();
  return rate;
}

Lateness AsioLateness(const std::vector<unsigned>& delays) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] {
    RaisePriority();
    context.run();
  });
  Latch latch;
  latch.Reset(static_cast<long>(delays.size()));
  std::vector<Clock::time_point> due(delays.size());
  std::vector<double> late(delays.size());
  std::vector<std::unique_ptr<asio::steady_timer>> timers(delays.size());
  for (size_t i = 0; i < delays.size(); ++i) {
    asio::post(context, [&, i] {
      due[i] = Clock::now() + std::chrono::milliseconds(delays[i]);
      timers[i] = std::make_unique<asio::steady_timer>(context, std::chrono::milliseconds(delays[i]));
      timers[i]->async_wait([&, i](const std::error_code&) {
        late[i] = std::chrono::duration<double, std::milli>(Clock::now() - due[i]).count();
        latch.CountDown();
      });
    });
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  latch.Wait();
  guard.reset();
  context.stop();
  runner.join();
  return Summarise(late);
}

void AsioVersion(int* major, int* minor, int* patch) {
  *major = ASIO_VERSION / 100000;
  *minor = ASIO_VERSION / 100 % 1000;
  *patch = ASIO_VERSION % 100;
}

}  // namespace kestrum::bench
