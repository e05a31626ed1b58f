// I/O completion ports: a packet queue that many threads wait on, and the bindings of handles
// and sockets to ports.
#include "platform/posix/completion_port.h"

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
  explicit CompletionPort(DWORD concurrency) : concurrency_(concurrency) {}

  // False (with the last error set) when the port is closed or the ring cannot grow.
  bool Queue(const Packet& packet) {
    {
      std::lock_guard<std::mutex> lock(mu_);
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
      if (waiters_ == 0) return true;
    }
    ready_.notify_one();
    return true;
  }

  enum class Result { kPacket, kTimeout, kClosed };

  Result Dequeue(Packet* packet, DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mu_);
    if (count_ == 0 && !closed_) {
      if (milliseconds == 0) return Result::kTimeout;
      ++waiters_;
      const auto ready = [this] { return count_ > 0 || closed_; };
      if (milliseconds == INFINITE) {
        ready_.wait(lock, ready);
      } else {
        ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
      }
      --waiters_;
    }
    if (closed_) return Result::kClosed;
    if (count_ == 0) return Result::kTimeout;
    *packet = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return Result::kPacket;
  }

  void OnClose() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      count_ = 0;
    }
    ready_.notify_all();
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

  const DWORD concurrency_;  // kept for the record; see CreateIoCompletionPort in win32_api.h
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Packet> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
};

std::shared_ptr<CompletionPort> LookupPort(HANDLE handle) {
  std::shared_ptr<HandleObject> object = LookupHandle(handle);
  auto* port = dynamic_cast<CompletionPort*>(object.get());
  if (port == nullptr) return nullptr;
  return std::shared_ptr<CompletionPort>(std::move(object), port);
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

HANDLE NewPort(DWORD concurrency) {
  if (concurrency == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    concurrency = info.dwNumberOfProcessors;
  }
  std::shared_ptr<CompletionPort> port;
  try {
    port = std::make_shared<CompletionPort>(concurrency);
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
                                     DWORD concurrency) {
  if (fileHandle == INVALID_HANDLE_VALUE) {
    if (existingPort != nullptr) {
      SetError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return NewPort(concurrency);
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
  HANDLE port = NewPort(concurrency);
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
