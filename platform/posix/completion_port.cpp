// I/O completion ports: a packet queue that many threads wait on, and the bindings of handles
// and sockets to ports.
#include "platform/posix/completion_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <unordered_map>

#include "platform/posix/internal.h"
#include "platform/posix/overlapped.h"
#include "platform/posix/sockets.h"

namespace kestrum::platform {
namespace {

struct Packet {
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
  DWORD bytes;
  DWORD error;
};

class CompletionPort;
// The port whose readiness set the calling thread is polling from Dequeue, if any.
thread_local const CompletionPort* t_polling = nullptr;
// The port whose packet the calling thread took last and has not come back to since (it runs
// that packet's handler), by the port's serial number, which no other port ever has.
thread_local uint64_t t_running = 0;
std::atomic<uint64_t> g_next_serial{1};

// The packets live in a ring that only grows, so a steady flow of packets allocates nothing.
// Once a socket is bound the port has a readiness set, and one thread waiting in Dequeue polls
// it (the others sleep on ready_): it finishes what is ready and takes the first packet that
// produces with no wake-up; a packet queued by another thread wakes a sleeping waiter, or else
// interrupts the poller. Threads: any. mu_ guards every field but the atomics.
class CompletionPort : public HandleObject {
 public:
  // The concurrency value is not enforced; see CreateIoCompletionPort in win32_api.h.
  CompletionPort() = default;

  // False (with the last error set) when the port is closed or the ring cannot grow.
  bool Queue(const Packet& packet) {
    std::shared_ptr<Readiness> interrupt;
    {
      std::lock_guard<std::mutex> lock(LockBriefly(), std::adopt_lock);
      if (closed_) {
        SetError(ERROR_INVALID_HANDLE);
        return false;
      }
      if (count_ == ring_.size() && !Grow()) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
      }
      ring_[(head_ + count_) % ring_.size()] = packet;
      ++count_;
      queued_.store(count_, std::memory_order_relaxed);
      // The poller takes the first packet it produces itself.
      if (t_polling == this && count_ == 1) return true;
      // So does a thread running a handler, when it comes back: a waiter is left asleep, as
      // Asio leaves a handler's continuation to its thread; the reactor's sweep wakes one
      // should the thread stay away.
      if (t_running == serial_ && readiness_) {
        readiness_->activity->stranded.store(true, std::memory_order_relaxed);
        Reactor::Instance().NoteUnpolled();
        return true;
      }
      // One notification per blocked waiter not yet woken: a burst of packets while a waiter
      // is still waking costs no further system call.
      if (waiters_ > wakeups_) {
        ++wakeups_;
      } else if (polling_ && !poll_interrupted_ && t_polling != this) {
        poll_interrupted_ = true;
        interrupt = readiness_;
      } else {
        return true;
      }
    }
    if (interrupt) interrupt->Interrupt();
    else ready_.notify_one();
    return true;
  }

  enum class Result { kPacket, kTimeout, kClosed };

  Result Dequeue(Packet* packet, DWORD milliseconds) {
    t_running = 0;
    // A port with sockets has its poller to wait on instead.
    if (milliseconds != 0 && !has_readiness_.load(std::memory_order_relaxed)) AwaitBriefly();
    std::unique_lock<std::mutex> lock(LockBriefly(), std::adopt_lock);
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline{};  // read only once the ring is found empty
    for (bool polled_once = false;;) {
      if (closed_) return Result::kClosed;
      if (count_ > 0 && !PollDue()) break;
      if (count_ > 0) {
        // Readiness is not left waiting behind a ring that stays full: the set is looked at
        // between packets as it is once the ring is empty, without blocking.
        PollReadiness(lock, 0);
        continue;
      }
      int left = -1;  // milliseconds, -1 = no limit
      if (milliseconds != INFINITE) {
        const auto now = Clock::now();
        if (deadline == Clock::time_point{}) deadline = now + std::chrono::milliseconds(milliseconds);
        if (now >= deadline && (milliseconds != 0 || polled_once)) return Result::kTimeout;
        left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (left < 0) left = 0;
        // Rounded up, so that a wait does not end a fraction early and spin.
        if (deadline > now + std::chrono::milliseconds(left)) ++left;
      }
      if (readiness_ && !polling_) {
        PollReadiness(lock, left);
        polled_once = true;
        continue;
      }
      if (milliseconds == 0) return Result::kTimeout;
      ++waiters_;
      bool timed_out = false;
      if (milliseconds == INFINITE) {
        ready_.wait(lock);
      } else {
        timed_out = ready_.wait_until(lock, deadline) == std::cv_status::timeout;
      }
      --waiters_;
      // Whoever wakes takes a notification and looks at the ring, so none is lost.
      if (wakeups_ > 0) --wakeups_;
      if (timed_out && count_ == 0 && !closed_) return Result::kTimeout;
    }
    *packet = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    ++taken_since_poll_;
    queued_.store(count_, std::memory_order_relaxed);
    if (readiness_) {
      readiness_->activity->dequeues.fetch_add(1, std::memory_order_relaxed);
      t_running = serial_;
    }
    return Result::kPacket;
  }

  // The port's readiness set, made at the first socket bound to it; null when none can be made.
  std::shared_ptr<Readiness> ReadinessSet() {
    std::shared_ptr<Readiness> set;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (readiness_ || closed_) return readiness_;
      set = std::make_shared<Readiness>();
      if (!set->ok()) return nullptr;
      std::weak_ptr<HandleObject> self = weak_from_this();
      set->activity->rescue = [self] {
        if (std::shared_ptr<HandleObject> port = self.lock()) static_cast<CompletionPort*>(port.get())->Rescue();
      };
      readiness_ = set;
      has_readiness_.store(true, std::memory_order_relaxed);
    }
    Reactor::Instance().Adopt(set);
    return set;
  }

  // Wakes a waiter, or interrupts the poller, for packets left to a thread that stayed away.
  void Rescue() {
    std::shared_ptr<Readiness> interrupt;
    size_t wake = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ == 0 || closed_) return;
      // A sleeper for each packet, as far as they go; the poller for the rest.
      while (wake < count_ && waiters_ > wakeups_) {
        ++wakeups_;
        ++wake;
      }
      if (wake < count_ && polling_ && !poll_interrupted_) {
        poll_interrupted_ = true;
        interrupt = readiness_;
      }
    }
    if (interrupt) interrupt->Interrupt();
    for (size_t i = 0; i < wake; ++i) ready_.notify_one();
  }

  // The readiness set is let go here, not when the last thread's cache of the port is: its
  // descriptors close with the port once no socket bound to it is left.
  void OnClose() override {
    std::shared_ptr<Readiness> set;
    bool interrupt = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      count_ = 0;
      queued_.store(0, std::memory_order_relaxed);
      interrupt = polling_;
      set = std::move(readiness_);
    }
    closed_flag_.store(true, std::memory_order_release);
    ready_.notify_all();
    if (interrupt && set) set->Interrupt();
  }

  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  // Packets often follow each other within microseconds: watching the count for a moment
  // before blocking spares the waiter a sleep and the poster a wake-up call.
  void AwaitBriefly() const {
    for (int i = 0; i < kSpins && queued_.load(std::memory_order_relaxed) == 0; ++i) {
      if (closed_flag_.load(std::memory_order_relaxed)) return;
      kestrum::CpuRelax();
    }
  }
  static constexpr int kSpins = 2000;

  // Whether a thread that finds packets should poll the set first: it has sockets waiting, no
  // one polls it, and kPacketsPerPoll packets were taken since it was last polled. Caller holds
  // mu_.
  bool PollDue() const {
    return taken_since_poll_ >= kPacketsPerPoll && readiness_ && !polling_ &&
           readiness_->activity->watching.load(std::memory_order_relaxed) > 0;
  }
  // Few enough that a socket made ready waits behind a handful of handlers, not behind every
  // packet that handlers keep queuing; enough that a one-connection exchange, two packets a
  // round trip, never pays the extra call.
  static constexpr int kPacketsPerPoll = 8;

  // Polls the readiness set for up to `milliseconds` as the port's one poller; lock is held on
  // entry and on return, not while polling.
  void PollReadiness(std::unique_lock<std::mutex>& lock, int milliseconds) {
    polling_ = true;
    poll_interrupted_ = false;
    taken_since_poll_ = 0;
    const std::shared_ptr<Readiness> set = readiness_;  // OnClose lets the port's go
    Readiness::Activity& activity = *set->activity;
    activity.polled.store(true);
    activity.polls.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    t_polling = this;
    set->Poll(milliseconds, true);
    t_polling = nullptr;
    lock.lock();
    polling_ = false;
    activity.polled.store(false);
    // Paired with the reactor's sweep: a port left with nobody polling is noticed.
    Reactor::Instance().NoteUnpolled();
  }

  // The lock is held for a few instructions: trying it a few times before sleeping on it saves
  // both sides a system call when the poster and a waiter meet.
  std::mutex& LockBriefly() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return mu_;
      kestrum::CpuRelax();
    }
    mu_.lock();
    return mu_;
  }

 private:
  bool Grow() {
    std::vector<Packet> bigger;
    try {
      bigger.resize(ring_.empty() ? 64 : ring_.size() * 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
    return true;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Packet> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  int waiters_ = 0;  // threads blocked in Dequeue on ready_
  int wakeups_ = 0;  // notifications sent and not yet taken by a waking waiter
  bool closed_ = false;
  std::shared_ptr<Readiness> readiness_;  // set once, at the first socket bound
  bool polling_ = false;           // a waiter polls readiness_
  int taken_since_poll_ = 0;       // packets dequeued since a waiter last began to poll
  bool poll_interrupted_ = false;  // and was interrupted since it began
  std::atomic<bool> has_readiness_{false};
  const uint64_t serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  std::atomic<bool> closed_flag_{false};  // closed_, readable without the lock
  std::atomic<size_t> queued_{0};          // count_, readable without the lock
};

std::shared_ptr<CompletionPort> LookupPortInTable(HANDLE handle) {
  std::shared_ptr<HandleObject> object = LookupHandle(handle);
  auto* port = dynamic_cast<CompletionPort*>(object.get());
  if (port == nullptr) return nullptr;
  return std::shared_ptr<CompletionPort>(std::move(object), port);
}

// Each thread remembers the last port it used, so that posting and dequeuing do not take the
// handle table's lock every time. Handle values are never reused, and a closed port says so.
struct LastPort {
  HANDLE handle = nullptr;
  std::shared_ptr<CompletionPort> port;
};
thread_local LastPort t_last_port;

CompletionPort* LookupPort(HANDLE handle) {
  LastPort& last = t_last_port;
  if (handle != nullptr && last.handle == handle && !last.port->IsClosed()) return last.port.get();
  std::shared_ptr<CompletionPort> port = LookupPortInTable(handle);
  if (!port) return nullptr;
  last.handle = handle;
  last.port = std::move(port);
  return last.port.get();
}

// Binds an object once; false when it is bound already.
bool Bind(PortBinding& binding, HANDLE port, ULONG_PTR key, std::shared_ptr<Readiness> readiness) {
  int unbound = 0;
  if (!binding.state.compare_exchange_strong(unbound, 1)) return false;
  binding.port = port;
  binding.key = key;
  binding.readiness = std::move(readiness);
  binding.state.store(2, std::memory_order_release);
  return true;
}

// A SOCKET passed as a HANDLE is a descriptor number, not a handle-table entry.
bool IsOpenSocket(HANDLE handle) {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  if (value > 0xFFFFFFFFu) return false;
  const DWORD saved = GetLastError();
  const bool open = LookupSocket(static_cast<SOCKET>(value)) != nullptr;
  SetError(saved);
  return open;
}

HANDLE NewPort() {
  std::shared_ptr<CompletionPort> port;
  try {
    port = std::make_shared<CompletionPort>();
  } catch (const std::bad_alloc&) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return RegisterHandle(std::move(port));
}

}  // namespace

bool QueueCompletion(HANDLE port, ULONG_PTR key, LPOVERLAPPED overlapped, DWORD bytes, DWORD error) {
  auto target = LookupPort(port);
  if (!target) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (overlapped != nullptr) {
    overlapped->Internal = error;
    overlapped->InternalHigh = bytes;
  }
  return target->Queue(Packet{key, overlapped, bytes, error});
}

bool FindCompletionBinding(ULONG_PTR handleOrSocket, HANDLE* port, ULONG_PTR* key) {
  HANDLE found_port = nullptr;
  ULONG_PTR found_key = 0;
  const auto handle = reinterpret_cast<HANDLE>(handleOrSocket);
  bool found = false;
  if (IsOpenSocket(handle)) {
    const DWORD saved = GetLastError();
    if (std::shared_ptr<SocketState> s = LookupSocket(static_cast<SOCKET>(handleOrSocket))) {
      found = s->binding.Get(&found_port, &found_key);
    }
    SetError(saved);
  } else if (std::shared_ptr<HandleObject> object = LookupHandle(handle)) {
    found = object->binding.Get(&found_port, &found_key);
  }
  if (!found) return false;
  if (port != nullptr) *port = found_port;
  if (key != nullptr) *key = found_key;
  return true;
}

}  // namespace kestrum::platform

using namespace kestrum::platform;

HANDLE WINAPI CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                                     DWORD /*concurrency: not enforced*/) {
  if (fileHandle == INVALID_HANDLE_VALUE) {
    if (existingPort != nullptr) {
      SetError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return NewPort();
  }
  const bool socket = IsOpenSocket(fileHandle);
  std::shared_ptr<SocketState> socket_state;
  std::shared_ptr<HandleObject> object;
  if (socket) {
    socket_state = LookupSocket(static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(fileHandle)));
  } else if (fileHandle != nullptr) {
    object = LookupHandle(fileHandle);
  }
  if (!socket_state && (!object || LookupPort(fileHandle))) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  PortBinding& binding = socket_state ? socket_state->binding : object->binding;
  HANDLE port = existingPort;
  if (port != nullptr) {
    if (!LookupPort(port)) {
      SetError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  } else {
    port = NewPort();
    if (port == nullptr) return nullptr;
  }
  std::shared_ptr<Readiness> readiness;
  if (socket_state) readiness = LookupPort(port)->ReadinessSet();
  if (!Bind(binding, port, completionKey, std::move(readiness))) {
    if (existingPort == nullptr) CloseHandle(port);
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return port;
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* completionKey,
                                      LPOVERLAPPED* overlapped, DWORD milliseconds) {
  if (overlapped == nullptr || bytes == nullptr || completionKey == nullptr) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *overlapped = nullptr;
  auto source = LookupPort(port);
  if (!source) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Packet packet;
  switch (source->Dequeue(&packet, milliseconds)) {
    case CompletionPort::Result::kTimeout:
      SetError(WAIT_TIMEOUT);
      return FALSE;
    case CompletionPort::Result::kClosed:
      SetError(ERROR_ABANDONED_WAIT_0);
      return FALSE;
    case CompletionPort::Result::kPacket:
      break;
  }
  *bytes = packet.bytes;
  *completionKey = packet.key;
  *overlapped = packet.overlapped;
  if (packet.error != 0) {
    SetError(packet.error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey,
                                       LPOVERLAPPED overlapped) {
  auto target = LookupPort(port);
  if (!target) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return target->Queue(Packet{completionKey, overlapped, bytes, 0}) ? TRUE : FALSE;
}
