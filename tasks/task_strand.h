// The packets of one task that a worker dequeued while another worker ran the task's handlers.
// That worker runs them too before it lets the task go, as Asio's strand runs what was posted to
// it while it ran, so the second worker goes back to its port instead of waiting for the task
// lock. `draining` is set, under the task lock, while its holder will still look at the queue:
// a worker that queued a packet and sees it clear takes the task lock and runs the packet itself.
//
// Threads: workers; Push by any, Pop only under the task lock.
#pragma once

#include <atomic>

#include "platform/win32_types.h"
#include "tasks/bounded_queue.h"

class CTaskOverlapped;
class CSignalOverlapped;

namespace kestrum::tasks {

struct TaskPacket {
  CTaskOverlapped* record = nullptr;     // the packet's reference
  CSignalOverlapped* signal = nullptr;   // the record as a signal, null when another kind
  DWORD error = 0;
  DWORD bytes = 0;
};

struct TaskStrand {
  // More packets queued than this wait for the task lock, as without a strand.
  static constexpr size_t kSize = 16;
  BoundedQueue<TaskPacket> deferred;
  std::atomic<int> draining{0};
};

}  // namespace kestrum::tasks
