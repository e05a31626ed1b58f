// A task that records its I/O completions, for the overlapped socket, file and connect tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "tasks/task_queue.h"

namespace kestrum::test {

constexpr std::chrono::seconds kPrompt{30};
constexpr std::chrono::milliseconds kQuiet{200};

struct Completion {
  CIOOverlapped* record;
  CIOOverlapped::IO_TYPE type;
  DWORD error;
  DWORD bytes;
};

// Records every OnIOComplete; the test thread waits for them.
class IoTask : public CTask {
 public:
  explicit IoTask(CTaskQueue* queue) : CTask(queue) {}

  void OnIOComplete(CIOOverlapped* overlapped) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completions.push_back({overlapped, overlapped->m_nIOType, overlapped->m_dwError, overlapped->m_dwBytes});
    m_changed.notify_all();
  }

  // Waits until `count` completions have come; false after a generous bound.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kPrompt, [&] { return m_completions.size() >= count; });
  }
  // True when no completion beyond `count` comes within a short wait.
  bool QuietAfter(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, kQuiet, [&] { return m_completions.size() > count; });
  }
  Completion At(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completions.at(i);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completions.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Completion> m_completions;
};

// A queue with two workers, a recording task, and one record of it; shut down at the end.
class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, m_queue.Create(2));
    m_task = new IoTask(&m_queue);
    m_record = new CIOOverlapped(m_task, nullptr);
  }
  void TearDown() override {
    m_record->Release();
    m_task->Shutdown();
    m_task->Release();
    m_queue.Destroy();
  }

  CTaskQueue m_queue;
  IoTask* m_task = nullptr;
  CIOOverlapped* m_record = nullptr;
};

inline unsigned long Loopback() { return htonl(INADDR_LOOPBACK); }

}  // namespace kestrum::test
