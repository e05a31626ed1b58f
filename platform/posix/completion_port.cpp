// I/O completion ports: a packet queue that many threads wait on, and the bindings of handles
// and sockets to ports.
#include "platform/posix/completion_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <unordered_map>

#include "platform/posix/internal.h"
#include "platform/posix/sockets.h"

namespace kestrum::platform {
namespace {

struct Packet {
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
  DWORD bytes;
  DWORD error;
};

// The packets live in a ring that only grows, so a steady flow of packets allocates nothing.
// Threads: any. mu_ guards every field.
class CompletionPort : public HandleObject {
 public:
  // The concurrency value is not enforced; see CreateIoCompletionPort in win32_api.h.
  CompletionPort() = default;

  // False (with the last error set) when the port is closed or the ring cannot grow.
  bool Queue(const Packet& packet) {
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
      // One notification per blocked waiter not yet woken: a burst of packets while a waiter
      // is still waking costs no further system call.
      if (waiters_ <= wakeups_) return true;
      ++wakeups_;
    }
    ready_.notify_one();
    return true;
  }

  enum class Result { kPacket, kTimeout, kClosed };

  Result Dequeue(Packet* packet, DWORD milliseconds) {
    if (milliseconds != 0) AwaitBriefly();
    std::unique_lock<std::mutex> lock(LockBriefly(), std::adopt_lock);
    if (count_ == 0 && !closed_) {
      if (milliseconds == 0) return Result::kTimeout;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      ++waiters_;
      while (count_ == 0 && !closed_) {
        bool timed_out = false;
        if (milliseconds == INFINITE) {
          ready_.wait(lock);
        } else {
          timed_out = ready_.wait_until(lock, deadline) == std::cv_status::timeout;
        }
        // Whoever wakes takes a notification and looks at the ring, so none is lost.
        if (wakeups_ > 0) --wakeups_;
        if (timed_out) break;
      }
      --waiters_;
    }
    if (closed_) return Result::kClosed;
    if (count_ == 0) return Result::kTimeout;
    *packet = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    queued_.store(count_, std::memory_order_relaxed);
    return Result::kPacket;
  }

  void OnClose() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      count_ = 0;
      queued_.store(0, std::memory_order_relaxed);
    }
    closed_flag_.store(true, std::memory_order_release);
    ready_.notify_all();
  }

  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  // Packets often follow each other within microseconds: watching the count for a moment
  // before blocking spares the waiter a sleep and the poster a wake-up call.
  void AwaitBriefly() const {
    for (int i = 0; i < kSpins && queued_.load(std::memory_order_relaxed) == 0; ++i) {
      if (closed_flag_.load(std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  static constexpr int kSpins = 2000;

  // The lock is held for a few instructions: trying it a few times before sleeping on it saves
  // both sides a system call when the poster and a waiter meet.
  std::mutex& LockBriefly() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return mu_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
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
  int waiters_ = 0;  // threads blocked in Dequeue
  int wakeups_ = 0;  // notifications sent and not yet taken by a waking waiter
  bool closed_ = false;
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

struct Binding {
  HANDLE port;
  ULONG_PTR key;
};

// Handles and sockets bound to a port, by HANDLE value or SOCKET number. Both live in one
// key space: a descriptor number equal to a handle value (handles start at 0x1004) would make
// the two share one binding.
struct Bindings {
  std::mutex mu;
  std::unordered_map<ULONG_PTR, Binding> map;
};

Bindings& AllBindings() {
  static Bindings* bindings = new Bindings;  // never destroyed: handles may outlive statics
  return *bindings;
}

bool Bind(ULONG_PTR handleOrSocket, HANDLE port, ULONG_PTR key) {
  Bindings& bindings = AllBindings();
  std::lock_guard<std::mutex> lock(bindings.mu);
  return bindings.map.emplace(handleOrSocket, Binding{port, key}).second;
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
  Bindings& bindings = AllBindings();
  std::lock_guard<std::mutex> lock(bindings.mu);
  auto it = bindings.map.find(handleOrSocket);
  if (it == bindings.map.end()) return false;
  if (port != nullptr) *port = it->second.port;
  if (key != nullptr) *key = it->second.key;
  return true;
}

void ForgetCompletionBinding(ULONG_PTR handleOrSocket) {
  Bindings& bindings = AllBindings();
  std::lock_guard<std::mutex> lock(bindings.mu);
  bindings.map.erase(handleOrSocket);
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
  if (!socket && (fileHandle == nullptr || !LookupHandle(fileHandle) || LookupPort(fileHandle))) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto value = reinterpret_cast<ULONG_PTR>(fileHandle);
  if (existingPort != nullptr) {
    if (!LookupPort(existingPort)) {
      SetError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!Bind(value, existingPort, completionKey)) {
      SetError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return existingPort;
  }
  HANDLE port = NewPort();
  if (port == nullptr) return nullptr;
  if (!Bind(value, port, completionKey)) {
    CloseHandle(port);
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
