// CTaskQueue and CTask: registration, dispatch of signals, time-outs and I/O records on worker
// threads under the task lock, shutdown, destruction, and the clock behind the time-outs.
#include "tasks/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"
#if !defined(_WIN32)
#include "platform/posix/completion_port.h"
#include "platform/test_hooks.h"
#endif

using kestrum::test::kPromptMs;
using kestrum::test::kQuietMs;
using kestrum::test::StartThread;

namespace {

// A task that records its handler calls as text lines, and what it saw while in them.
class Probe : public CTask {
 public:
  explicit Probe(CTaskQueue* queue) : CTask(queue) {}

  void OnSignal(unsigned long a, unsigned long b, unsigned long c) override {
    Handle("signal " + Numbers(a, b, c));
  }
  void OnTimeout(unsigned long key2, unsigned long key3) override {
    Handle("timeout " + Numbers(key2, key3));
  }
  void OnIOComplete(CIOOverlapped* io) override {
    Handle("io " + Numbers(io->m_dwBytes, io->m_dwError));
  }
  void OnShutdown() override {
    Handle("shutdown");
    if (shutdown_again) Shutdown();
  }

  // Waits until at least n events are recorded; true when they are.
  bool WaitFor(size_t n, DWORD milliseconds = kPromptMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

  std::atomic<bool> shutdown_again{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> after_shutdown{0};
  std::atomic<bool> lock_held_by_handler{true};
  std::atomic<bool> check_lock{false};
  std::atomic<unsigned> spin{0};

 private:
  static std::string Numbers(unsigned long a, unsigned long b, long c = -1) {
    char text[64];
    if (c < 0) std::snprintf(text, sizeof text, "%lu %lu", a, b);
    else std::snprintf(text, sizeof text, "%lu %lu %lu", a, b, static_cast<unsigned long>(c));
    return text;
  }

  void Handle(const std::string& event) {
    if (inside_.fetch_add(1) != 0) ++overlaps;
    if (event != "shutdown" && saw_shutdown_) ++after_shutdown;
    if (event == "shutdown") saw_shutdown_ = true;
    if (check_lock) {
      // Another thread cannot enter the task lock while a handler runs.
      CRITICAL_SECTION* task_lock = GetTaskLock();
      std::atomic<bool> entered{false};
      HANDLE probe = StartThread([&] {
        if (TryEnterCriticalSection(task_lock)) {
          entered = true;
          LeaveCriticalSection(task_lock);
        }
        return 0u;
      });
      WaitForSingleObject(probe, kPromptMs);
      CloseHandle(probe);
      if (entered) lock_held_by_handler = false;
    }
    for (unsigned i = spin.load(); i > 0; --i) std::atomic_signal_fence(std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(event);
      threads_.push_back(GetCurrentThreadId());
    }
    inside_.fetch_sub(1);
    changed_.notify_all();
  }

  std::atomic<int> inside_{0};
  bool saw_shutdown_ = false;  // written and read under the task lock
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<DWORD> threads_;
};

// Builds a probe, shuts it down and drops the creator's reference at the end of a test.
struct ProbeHolder {
  explicit ProbeHolder(CTaskQueue* queue) : probe(new Probe(queue)) {}
  ~ProbeHolder() {
    probe->Shutdown();
    probe->Release();
  }
  Probe* operator->() { return probe; }
  Probe* probe;
};

using Lines = std::vector<std::string>;

TEST(TaskQueue, TaskIdsRiseByOneAcrossQueues) {
  CTaskQueue first, second;
  ASSERT_EQ(1, first.Create(1));
  ASSERT_EQ(1, second.Create(1));
  ProbeHolder a(&first), b(&second), c(&first);
  EXPECT_GT(a->GetTaskId(), 0);
  EXPECT_EQ(a->GetTaskId() + 1, b->GetTaskId());
  EXPECT_EQ(a->GetTaskId() + 2, c->GetTaskId());
  EXPECT_EQ(&second, b->GetTaskQueue());
  EXPECT_EQ(2, first.GetTaskCount());
  EXPECT_EQ(1, second.GetTaskCount());
}

TEST(TaskQueue, RegistryListsTasksUntilShutdownAndOnShutdownRunsOnce) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  const long before = CTask::GetTotalCount();
  ProbeHolder a(&queue), b(&queue), c(&queue);
  EXPECT_EQ(before + 3, CTask::GetTotalCount());
  long ids[3] = {};
  ASSERT_EQ(2, queue.GetTaskIds(ids, 2)) << "capacity limits the count";
  EXPECT_EQ(a->GetTaskId(), ids[0]) << "the smallest ids come first";
  EXPECT_EQ(b->GetTaskId(), ids[1]);
  EXPECT_EQ(3, queue.GetTaskCount());

  CTask* found = queue.GetTask(b->GetTaskId());
  EXPECT_EQ(b.probe, found);
  found->Release();

  b->shutdown_again = true;  // a Shutdown from inside OnShutdown
  b->Shutdown();
  b->Shutdown();
  EXPECT_EQ(Lines{"shutdown"}, b->Events()) << "OnShutdown runs once";
  EXPECT_TRUE(b->IsShutdown());
  EXPECT_FALSE(a->IsShutdown());
  EXPECT_EQ(2, queue.GetTaskCount());
  EXPECT_EQ(nullptr, queue.GetTask(b->GetTaskId()));
  ASSERT_EQ(2, queue.GetTaskIds(ids, 3));
  EXPECT_EQ(a->GetTaskId(), ids[0]);
  EXPECT_EQ(c->GetTaskId(), ids[1]);
  EXPECT_EQ(0, queue.RemoveTask(b.probe)) << "nothing left to remove";
  EXPECT_EQ(0, queue.AddTask(nullptr));
}

TEST(TaskQueue, SignalIsDispatchedOnceOnAWorkerUnderTheTaskLock) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  EXPECT_EQ(2, queue.GetWorkThreadCount());
  ProbeHolder task(&queue);
  task->check_lock = true;
  ASSERT_EQ(1, task->Signal(1, 2, 3));
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_FALSE(task->WaitFor(2, kQuietMs)) << "exactly once";
  EXPECT_EQ(Lines{"signal 1 2 3"}, task->Events());
  EXPECT_NE(GetCurrentThreadId(), task->Threads()[0]) << "on a worker thread";
  EXPECT_TRUE(task->lock_held_by_handler);
}

TEST(TaskQueue, StopSignalEndsOneWorkerEach) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  ProbeHolder task(&queue);
  ASSERT_EQ(1, task->Signal(0, 5, 6));
  ASSERT_EQ(1, task->Signal(1, 0, 0));
  ASSERT_TRUE(task->WaitFor(1)) << "the other worker still dispatches";
  ASSERT_EQ(1, queue.Signal(-1, 0, 0, 0));
  ASSERT_EQ(1, task->Signal(2, 0, 0));
  EXPECT_FALSE(task->WaitFor(2, kQuietMs)) << "no worker is left";
  EXPECT_EQ(Lines{"signal 1 0 0"}, task->Events()) << "a stop signal never reaches OnSignal";
  queue.Destroy();  // joins workers that have ended, and drops the signal left
  EXPECT_EQ((Lines{"signal 1 0 0", "shutdown"}), task->Events());
}

TEST(TaskQueue, TimeoutFiresWithItsKeysNeverBeforeItsDelay) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  const DWORD start = GetTickCount();
  ASSERT_EQ(1, task->ScheduleTimeout(50, 7, 8));
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_GE(GetTickCount() - start, 50u) << "not before the tick count advanced by the delay";
  ASSERT_EQ(1, task->ScheduleTimeout(0, 9, 10));
  ASSERT_TRUE(task->WaitFor(2)) << "a delay of 0 fires at the next check";
  EXPECT_EQ((Lines{"timeout 7 8", "timeout 9 10"}), task->Events());
}

TEST(TaskQueue, TimeoutPutIntoTheHeapDirectlyFires) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  // The workers skip an empty heap without its lock: an entry made under GetTimeoutHeap must
  // still be seen (due at once, at the next check of a worker).
  ASSERT_EQ(1, queue.GetTimeoutHeap()->Insert(0, static_cast<DWORD>(task->GetTaskId()), 4, 5));
  queue.ReleaseTimeoutHeap();
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_EQ(Lines{"timeout 4 5"}, task->Events());
}

TEST(TaskQueue, ShortTimeoutScheduledLateIsNotHeldBackByALongOne) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  ASSERT_EQ(1, task->ScheduleTimeout(3600 * 1000, 1, 1));
  // After this signal the worker looks at the heap again and settles into an hour's wait.
  ASSERT_EQ(1, task->Signal(1, 1, 1));
  ASSERT_TRUE(task->WaitFor(1));
  Sleep(kQuietMs);
  ASSERT_EQ(1, task->ScheduleTimeout(50, 2, 2));
  ASSERT_TRUE(task->WaitFor(2)) << "fired on time, not an hour late";
  EXPECT_EQ((Lines{"signal 1 1 1", "timeout 2 2"}), task->Events());
}

TEST(TaskQueue, DeleteTimeoutHonoursTheMask) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(0));  // nothing fires: only the heap is watched
  ProbeHolder a(&queue), b(&queue);
  const auto pending = [&] {
    const int count = queue.GetTimeoutHeap()->GetCount();
    queue.ReleaseTimeoutHeap();
    return count;
  };
  const auto schedule = [&] {
    queue.DeleteTimeout(0, 0, 0, 0);
    for (Probe* p : {a.probe, b.probe}) {
      p->ScheduleTimeout(1000, 1, 1);
      p->ScheduleTimeout(1000, 1, 2);
      p->ScheduleTimeout(1000, 2, 1);
    }
  };
  struct Case {
    unsigned long key2, key3, mask;
    int deleted, left;
  } cases[] = {
      {0, 0, 1, 1, 3}, {1, 0, 3, 1, 4}, {1, 2, 7, 1, 5}, {1, 0, 2, 1, 2}, {2, 2, 6, 0, 6}, {1, 1, 0, 0, 6},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, pending()) << "a previous case cleaned up";
    schedule();
    ASSERT_EQ(6, pending());
    EXPECT_EQ(c.deleted, a->DeleteTimeout(c.key2, c.key3, c.mask)) << "mask " << c.mask;
    EXPECT_EQ(c.left, pending()) << "mask " << c.mask;
    queue.DeleteTimeout(a->GetTaskId(), 0, 0, 1);
    queue.DeleteTimeout(b->GetTaskId(), 0, 0, 1);
  }
  schedule();
  b->Shutdown();
  EXPECT_EQ(3, pending()) << "Shutdown removes the task's time-outs";
}

TEST(TaskQueue, NothingIsDispatchedAfterOnShutdown) {
  const long records_before = CTaskOverlapped::GetTotalCount();
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  auto* task = new Probe(&queue);
  auto* marker = new Probe(&queue);
  // A time-out taken from the heap while the task lock is held elsewhere, and the task shut
  // down before the worker gets the lock: the worker must then drop it.
  EnterCriticalSection(task->GetTaskLock());
  ASSERT_EQ(1, task->ScheduleTimeout(0, 1, 1));
  for (int i = 0; i < 1000; ++i) {
    const int pending = queue.GetTimeoutHeap()->GetCount();
    queue.ReleaseTimeoutHeap();
    if (pending == 0) break;
    Sleep(10);
  }
  task->Shutdown();
  LeaveCriticalSection(task->GetTaskLock());
  ASSERT_EQ(1, marker->Signal(1, 1, 1));  // one worker: it has finished with the time-out after this
  ASSERT_TRUE(marker->WaitFor(1));

  EXPECT_EQ(1, task->Signal(2, 2, 2)) << "posted, then dropped by the worker";
  EXPECT_EQ(1, task->ScheduleTimeout(0, 3, 3)) << "scheduled, then dropped: the task is not registered";
  ASSERT_EQ(1, marker->Signal(1, 1, 1));
  ASSERT_TRUE(marker->WaitFor(2));
  EXPECT_EQ(Lines{"shutdown"}, task->Events());
  EXPECT_EQ(0, task->after_shutdown.load());
  queue.Destroy();
  task->Release();
  marker->Release();
  EXPECT_EQ(records_before, CTaskOverlapped::GetTotalCount()) << "the dropped signal's record was released";
}

TEST(TaskQueue, ShutdownRacingSignalsAndTimeoutsRunsNothingAfterOnShutdown) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  for (int round = 0; round < 20; ++round) {
    auto* task = new Probe(&queue);
    for (int i = 0; i < 50; ++i) {
      task->Signal(1, i, 0);
      task->ScheduleTimeout(i % 3, i, 0);
    }
    task->Shutdown();
    EXPECT_EQ(0, task->after_shutdown.load());
    EXPECT_EQ(0, task->overlaps.load());
    task->Release();
  }
}

// Its destructor asks the queue, from another thread, for its task count.
class CountingInDestructor : public CTask {
 public:
  CountingInDestructor(CTaskQueue* queue, std::atomic<bool>* answered) : CTask(queue), answered_(answered) {}
  ~CountingInDestructor() override {
    CTaskQueue* queue = GetTaskQueue();
    HANDLE asker = StartThread([queue] {
      queue->GetTaskCount();
      return 0u;
    });
    *answered_ = WaitForSingleObject(asker, 2 * kQuietMs) == WAIT_OBJECT_0;
    // An asker blocked by the map lock can only go on once this returns: it is left running.
    CloseHandle(asker);
  }

 private:
  std::atomic<bool>* answered_;
};

TEST(TaskQueue, RemoveTaskReleasesItsReferenceOutsideTheMapLock) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  std::atomic<bool> answered{false};
  auto* task = new CountingInDestructor(&queue, &answered);
  task->Release();  // only the queue's reference is left
  // Released from a thread of its own: with the map lock held by it, the destructor's asker
  // waits until the release returns.
  HANDLE remover = StartThread([&] {
    queue.RemoveTask(task);
    return 0u;
  });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(remover, kPromptMs));
  CloseHandle(remover);
  EXPECT_TRUE(answered.load()) << "the destructor ran with the map lock free";
  EXPECT_EQ(0, queue.GetTaskCount());
}

TEST(TaskQueue, DestroyShutsDownLiveTasksThatStayUsable) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  auto* a = new Probe(&queue);
  auto* b = new Probe(&queue);
  a->ScheduleTimeout(3600 * 1000, 0, 0);
  queue.Destroy();
  EXPECT_EQ(Lines{"shutdown"}, a->Events());
  EXPECT_EQ(Lines{"shutdown"}, b->Events());
  EXPECT_EQ(0, queue.GetTaskCount());
  EXPECT_EQ(0, queue.GetWorkThreadCount());
  EXPECT_EQ(0, a->ScheduleTimeout(10, 0, 0)) << "the queue is not created any more";
  EXPECT_EQ(0, a->Signal(1, 1, 1));
  EXPECT_EQ(0, a->DeleteTimeout(0, 0, 1));
  EXPECT_EQ(nullptr, queue.GetTask(a->GetTaskId()));
  EXPECT_EQ(0, a->Release()) << "the map's reference is gone: the creator's was the last";
  b->Release();
  ASSERT_EQ(1, queue.Create(1)) << "a destroyed queue can be created again";
}

TEST(TaskQueue, CreateWithZeroOrNegativeThreads) {
  CTaskQueue idle;
  ASSERT_EQ(1, idle.Create(0));
  EXPECT_EQ(0, idle.Create(1)) << "already created";
  EXPECT_EQ(0, idle.GetWorkThreadCount());
  {
    ProbeHolder task(&idle);
    EXPECT_EQ(1, task->Signal(1, 2, 3));
    EXPECT_EQ(1, task->ScheduleTimeout(0, 0, 0));
    EXPECT_FALSE(task->WaitFor(1, kQuietMs)) << "no worker dispatches";
  }
  idle.Destroy();

  CTaskQueue failed;
  EXPECT_EQ(0, failed.Create(-1));
  EXPECT_EQ(0, failed.GetTaskCount());
  EXPECT_EQ(0, failed.Signal(1, 1, 1, 1));
  EXPECT_EQ(nullptr, failed.GetTimeoutHeap());
  failed.ReleaseTimeoutHeap();
  Probe* orphan = new Probe(&failed);
  EXPECT_EQ(0, failed.GetTaskCount()) << "a task on a queue not created is not registered";
  EXPECT_EQ(0, orphan->Release());
  EXPECT_GE(CTaskQueue::GetProcessorCount(), 1);
}

TEST(TaskQueue, HugeDelaysWaitInsteadOfFiringAtOnce) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  ASSERT_EQ(1, task->ScheduleTimeout(0x80000000ul, 1, 1));
  ASSERT_EQ(1, task->ScheduleTimeout(0xFFFFFFFFul, 2, 2));
  ASSERT_EQ(1, task->ScheduleTimeout(50, 3, 3));
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_FALSE(task->WaitFor(2, kQuietMs));
  EXPECT_EQ(Lines{"timeout 3 3"}, task->Events());
}

#if !defined(_WIN32)
TEST(TaskQueue, TimeoutsStayRightAcrossTheTickWrap) {
  kestrum::testing::ShiftTickCount(0u - GetTickCount() - 100u);  // 100 ms before the wrap
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  const DWORD start = GetTickCount();
  ASSERT_EQ(1, task->ScheduleTimeout(300, 1, 1));
  ASSERT_EQ(1, task->ScheduleTimeout(400, 2, 2));
  ASSERT_TRUE(task->WaitFor(1));
  const DWORD first = GetTickCount();
  ASSERT_TRUE(task->WaitFor(2));
  EXPECT_LT(first, start) << "the tick count wrapped meanwhile";
  EXPECT_GE(static_cast<DWORD>(first - start), 300u) << "not early across the wrap";
  EXPECT_EQ((Lines{"timeout 1 1", "timeout 2 2"}), task->Events());
}

TEST(TaskQueue, TimeoutsOutliveTheQueuesTimeBase) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  ASSERT_EQ(1, task->ScheduleTimeout(0x7FFFFFFFul, 1, 1));  // about 24.8 days
  // Thirteen days pass at once: the queue moves its time base, and the long time-out with it.
  kestrum::testing::ShiftTickCount(13u * 24 * 3600 * 1000);
  ASSERT_EQ(1, task->ScheduleTimeout(50, 2, 2));
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_FALSE(task->WaitFor(2, kQuietMs));
  EXPECT_EQ(Lines{"timeout 2 2"}, task->Events());
  kestrum::testing::ShiftTickCount(12u * 24 * 3600 * 1000);  // now it is due
  // The worker still sleeps towards the old due time in real time; any packet makes it look.
  ASSERT_EQ(1, task->Signal(3, 3, 3));
  ASSERT_TRUE(task->WaitFor(3));
  EXPECT_EQ((Lines{"timeout 2 2", "signal 3 3 3", "timeout 1 1"}), task->Events());
}
#endif

TEST(TaskQueue, EventsOfOneTaskNeverOverlapUnderLoad) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(4));
  constexpr int kTasks = 3, kSignals = 400, kTimeouts = 100;
  std::vector<Probe*> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(new Probe(&queue));
    tasks.back()->spin = 2000;
  }
  HANDLE posters[2];
  for (HANDLE& poster : posters) {
    poster = StartThread([&] {
      for (int n = 0; n < kSignals; ++n) {
        for (Probe* t : tasks) t->Signal(1, n, 0);
        if (n % (kSignals / kTimeouts) == 0) {
          for (Probe* t : tasks) t->ScheduleTimeout(n % 7, n, 0);
        }
      }
      return 0u;
    });
  }
  for (HANDLE poster : posters) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(poster, 6 * kPromptMs));
    CloseHandle(poster);
  }
  std::vector<DWORD> workers;
  for (Probe* t : tasks) {
    EXPECT_TRUE(t->WaitFor(2 * (kSignals + kTimeouts), 6 * kPromptMs));
    EXPECT_EQ(0, t->overlaps.load()) << "two handlers of one task ran at once";
    for (DWORD id : t->Threads()) {
      if (std::find(workers.begin(), workers.end(), id) == workers.end()) workers.push_back(id);
    }
  }
  EXPECT_GE(workers.size(), 2u) << "several workers took part";
  for (Probe* t : tasks) {
    t->Shutdown();
    t->Release();
  }
}

// Signal 1 holds its handler until `release` is set; every handler's thread is recorded.
class Gated : public CTask {
 public:
  explicit Gated(CTaskQueue* queue) : CTask(queue) {
    entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Gated() override {
    CloseHandle(entered);
    CloseHandle(release);
  }
  void OnSignal(unsigned long value, unsigned long, unsigned long) override {
    if (value == 1) {
      SetEvent(entered);
      WaitForSingleObject(release, 10 * kPromptMs);
    }
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(value);
    threads.push_back(GetCurrentThreadId());
  }
  HANDLE entered, release;
  std::mutex mu;
  std::vector<unsigned long> order;
  std::vector<DWORD> threads;
};

TEST(TaskQueue, AWorkerFindingItsTaskBusyLeavesThePacketToTheWorkerRunningIt) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  auto* busy = new Gated(&queue);
  ProbeHolder other(&queue);
  ASSERT_EQ(1, busy->Signal(1, 0, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(busy->entered, kPromptMs));
  // The second worker dequeues these; were it to wait for the busy task's lock, the other
  // task's signal would wait with it.
  ASSERT_EQ(1, busy->Signal(2, 0, 0));
  ASSERT_EQ(1, busy->Signal(3, 0, 0));
  ASSERT_EQ(1, other->Signal(7, 0, 0));
  EXPECT_TRUE(other->WaitFor(1)) << "a worker waited for a busy task's lock";
  SetEvent(busy->release);
  for (DWORD waited = 0; waited < kPromptMs; waited += 5) {
    {
      std::lock_guard<std::mutex> lock(busy->mu);
      if (busy->order.size() == 3) break;
    }
    Sleep(5);
  }
  {
    std::lock_guard<std::mutex> lock(busy->mu);
    EXPECT_EQ((std::vector<unsigned long>{1, 2, 3}), busy->order);
    ASSERT_EQ(3u, busy->threads.size());
    EXPECT_EQ(busy->threads[0], busy->threads[1]) << "run by the worker that held the task";
    EXPECT_EQ(busy->threads[0], busy->threads[2]);
  }
  busy->Shutdown();
  busy->Release();
}

// More signals in flight than the pool's ring holds: the records beyond it are kept too, and
// the next burst of the same size allocates none; Destroy frees every one.
TEST(TaskQueue, SignalRecordsBeyondThePoolsRingAreKeptAndFreed) {
  const long records_before = CTaskOverlapped::GetTotalCount();
  {
    CTaskQueue queue;
    ASSERT_EQ(1, queue.Create(1));
    ProbeHolder task(&queue);
    constexpr int kBurst = 6000;
    size_t handled = 0;
    const auto burst = [&] {
      EnterCriticalSection(task->GetTaskLock());  // all in flight at once
      for (int i = 0; i < kBurst; ++i) ASSERT_EQ(1, task->Signal(1, 0, 0));
      LeaveCriticalSection(task->GetTaskLock());
      handled += kBurst;
      ASSERT_TRUE(task->WaitFor(handled, 6 * kPromptMs));
    };
    burst();
    const long records_warm = CTaskOverlapped::GetTotalCount();
    EXPECT_GE(records_warm, records_before + kBurst);
    burst();
    EXPECT_EQ(records_warm, CTaskOverlapped::GetTotalCount()) << "the second burst reused the first's records";
    queue.Destroy();
  }
  EXPECT_EQ(records_before, CTaskOverlapped::GetTotalCount());
}

TEST(TaskQueue, SignalsAllocateNothingOnceThePoolIsWarm) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  ProbeHolder task(&queue);
  size_t handled = 0;
  const auto round = [&](int signals) {
    for (int i = 0; i < signals; ++i) task->Signal(1, 0, 0);
    handled += static_cast<size_t>(signals);
    return task->WaitFor(handled);
  };
  // Warms the pool, the port's ring and the probe's own records with all 64 signals
  // outstanding at once (their handlers wait for the task lock held here), more than a round
  // below can have; otherwise how many records the pool holds depends on how quickly the
  // workers kept up.
  EnterCriticalSection(task->GetTaskLock());
  for (int i = 0; i < 64; ++i) task->Signal(1, 0, 0);
  LeaveCriticalSection(task->GetTaskLock());
  handled += 64;
  ASSERT_TRUE(task->WaitFor(handled));
  using kestrum::testing::ScopedAllocationCounter;
  ScopedAllocationCounter counter(ScopedAllocationCounter::Scope::kAllThreads);
  for (int r = 0; r < 20; ++r) ASSERT_TRUE(round(32));
  // The probe's event log is the only thing allowed to grow.
  EXPECT_LE(counter.Count(), 2u * 12) << "allocations during 640 signals";
}

TEST(TaskQueue, IORecordsReachOnIOCompleteWithBytesAndError) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(1));
  ProbeHolder task(&queue);
  // A task posting one of its own records: 0 bytes, the error as the record carries it.
  auto* own = new CIOOverlapped(task.probe, nullptr);
  own->m_dwError = 1234;
  own->m_dwBytes = 99;
  ASSERT_EQ(1, task->Signal(own));
  own->Release();  // the packet holds the record, the record the task
  ASSERT_TRUE(task->WaitFor(1));
  EXPECT_EQ(Lines{"io 0 1234"}, task->Events());

  SOCKET s = kestrum::test::BoundUdp();
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_EQ(1, task->AttachIOHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(s))));
  EXPECT_EQ(0, task->AttachIOHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(s)))) << "bound once";
#if !defined(_WIN32)
  // What the overlapped I/O layer does when an operation on the socket ends.
  HANDLE port = nullptr;
  ULONG_PTR key = 0;
  ASSERT_TRUE(kestrum::platform::FindCompletionBinding(s, &port, &key));
  EXPECT_EQ(static_cast<ULONG_PTR>(task->GetTaskId()), key);
  for (DWORD error : {0u, 10054u}) {
    auto* io = new CIOOverlapped(task.probe, nullptr);
    io->Initialize(CIOOverlapped::IO_RECEIVE, 0, 0);
    io->AddRef();  // the operation's reference
    ASSERT_TRUE(kestrum::platform::QueueCompletion(port, key, io, 5, error));
    io->Release();
  }
  ASSERT_TRUE(task->WaitFor(3));
  EXPECT_EQ((Lines{"io 0 1234", "io 5 0", "io 5 10054"}), task->Events());
#else
  // A real overlapped receive, completed by a datagram, then one cancelled.
  SOCKET sender = kestrum::test::BoundUdp();
  char buffer[2][16];
  for (int i = 0; i < 2; ++i) {
    auto* io = new CIOOverlapped(task.probe, nullptr);
    io->Initialize(CIOOverlapped::IO_RECEIVE, 0, 0);
    io->AddRef();
    WSABUF wsabuf{sizeof buffer[i], buffer[i]};
    DWORD flags = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecv(s, &wsabuf, 1, nullptr, &flags, io, nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    if (i == 0) {
      ASSERT_EQ(5, kestrum::test::SendTo(sender, s, "hello"));
    } else {
      ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(s), io));
    }
    io->Release();
    ASSERT_TRUE(task->WaitFor(2 + i));
  }
  EXPECT_EQ((Lines{"io 0 1234", "io 5 0", "io 0 995"}), task->Events());
  closesocket(sender);
#endif
  closesocket(s);
}

}  // namespace
