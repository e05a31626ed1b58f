// Handles, waitable objects and the waits on them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>

#include "platform/posix/completion_port.h"
#include "platform/posix/internal.h"
#include "platform/wait_without_spin.h"

namespace kestrum::platform {
namespace {

// HANDLE values are opaque counters (never 0, never INVALID_HANDLE_VALUE), so a closed
// handle's value is not reused by the next object the allocator places at the same address.
struct HandleTable {
  std::mutex mu;
  uintptr_t next = 0x1000;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may outlive statics
  return *table;
}

// Descriptors of objects that were closed, each read back to zero, for the next objects to
// take: an event made and closed per request (SyncRequest) then costs no system call.
struct EventFdPool {
  static constexpr size_t kKept = 64;
  std::mutex mu;
  std::vector<int> fds;
};

EventFdPool& Pool() {
  static EventFdPool* pool = new EventFdPool;  // objects may outlive static destruction
  return *pool;
}

int TakeEventFd() {
  EventFdPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.fds.empty()) {
      const int fd = pool.fds.back();
      pool.fds.pop_back();
      return fd;
    }
  }
  return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// REQUIRES: the descriptor's count is 0.
void GiveBackEventFd(int fd) {
  EventFdPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.fds.size() < EventFdPool::kKept) {
      pool.fds.push_back(fd);
      return;
    }
  }
  close(fd);
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  table.next += 4;
  table.objects.emplace(table.next, std::move(object));
  return reinterpret_cast<HANDLE>(table.next);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

bool UnregisterHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> doomed;  // released outside the lock
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.objects.end()) return false;
  doomed = std::move(it->second);
  table.objects.erase(it);
  return true;
}

// ---- Waitable -------------------------------------------------------------------------------------

Waitable::Waitable(bool manualReset, bool initialState)
    : manual_reset_(manualReset), signalled_(initialState) {
  fd_ = TakeEventFd();
}

Waitable::~Waitable() {
  if (fd_ < 0) return;
  if (fd_signalled_) {
    uint64_t value;
    (void)!read(fd_, &value, sizeof value);
  }
  GiveBackEventFd(fd_);
}

bool Waitable::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!signalled_) return false;
  if (!manual_reset_) {
    signalled_ = false;
    if (fd_signalled_) {
      uint64_t value;
      (void)!read(fd_, &value, sizeof value);
      fd_signalled_ = false;
      repoll_ = false;
    }
  }
  return true;
}

void Waitable::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = true;
  repoll_ = false;  // the eventfd, written or not, now stands for the signal
  if (blocked_ > 0 && !fd_signalled_) {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
    fd_signalled_ = true;
  }
}

void Waitable::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
  if (fd_signalled_) {
    uint64_t value;
    (void)!read(fd_, &value, sizeof value);
    fd_signalled_ = false;
    repoll_ = false;
  }
}

bool Waitable::IsSignalled() {
  std::lock_guard<std::mutex> lock(mu_);
  return signalled_;
}

void Waitable::Repoll() {
  std::lock_guard<std::mutex> lock(mu_);
  if (blocked_ == 0 || fd_signalled_) return;
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
  fd_signalled_ = true;
  repoll_ = true;
}

bool Waitable::RegisterBlocked() {
  std::lock_guard<std::mutex> lock(mu_);
  if (signalled_) return false;
  if (repoll_) {  // a wake-up to poll again, now taken
    uint64_t value;
    (void)!read(fd_, &value, sizeof value);
    fd_signalled_ = false;
    repoll_ = false;
  }
  ++blocked_;
  return true;
}

void Waitable::UnregisterBlocked() {
  std::lock_guard<std::mutex> lock(mu_);
  --blocked_;
}

int Waitable::BlockedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return blocked_;
}

void Waitable::AddPollFds(PollSet& fds) { fds.push_back({fd_, POLLIN, 0}); }

void Waitable::OnPolled(const pollfd*, size_t) {}

// Watches the objects for a signal a little before the wait blocks (spin.cpp says when); -1 when
// none came. Objects that need a poll to be seen (sockets selected onto an event) are not
// watched, nor is a wait that may not last.
int SpinForAny(const std::shared_ptr<Waitable>* objects, size_t n, DWORD milliseconds) {
  uint64_t limit = SpinLimitNs();
  if (milliseconds != INFINITE) limit = std::min<uint64_t>(limit, uint64_t{milliseconds} * 1000000u);
  if (limit == 0) return -1;
  for (size_t i = 0; i < n; ++i) {
    if (objects[i]->PollsMore()) return -1;
  }
  int found = -1;
  SpinUntil(
      [&] {
        for (size_t i = 0; i < n; ++i) {
          if (objects[i]->LooksSignalled() && objects[i]->TryAcquire()) {
            found = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

int WaitAny(const std::shared_ptr<Waitable>* objects, size_t n, DWORD milliseconds, bool spin) {
  const uint64_t deadline = milliseconds == INFINITE ? 0 : MonotonicMs() + milliseconds;
  PollSet fds;
  size_t first[MAXIMUM_WAIT_OBJECTS + 1];
  bool spun = !spin;
  for (;;) {
    // Lowest index first: that is the index a wait on several signalled objects reports.
    for (size_t i = 0; i < n; ++i) {
      if (objects[i]->TryAcquire()) return static_cast<int>(i);
    }
    if (!spun) {
      spun = true;
      const int found = SpinForAny(objects, n, milliseconds);
      if (found >= 0) return found;
    }
    size_t registered = 0;
    while (registered < n && objects[registered]->RegisterBlocked()) ++registered;
    if (registered < n) {  // one became signalled meanwhile
      for (size_t i = 0; i < registered; ++i) objects[i]->UnregisterBlocked();
      continue;
    }
    fds.clear();
    for (size_t i = 0; i < n; ++i) {
      first[i] = fds.size();
      objects[i]->AddPollFds(fds);
    }
    first[n] = fds.size();

    int timeout = -1;
    if (milliseconds != INFINITE) {
      const uint64_t now = MonotonicMs();
      timeout = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    const int poll_errno = errno;
    for (size_t i = 0; i < n; ++i) objects[i]->UnregisterBlocked();
    if (ready < 0) {
      if (poll_errno == EINTR) continue;
      return -2;
    }
    if (ready == 0) {
      if (milliseconds != INFINITE && MonotonicMs() >= deadline) return -1;
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      objects[i]->OnPolled(fds.data() + first[i], first[i + 1] - first[i]);
    }
    // Readiness that signalled nothing must not carry the wait past its deadline.
    if (milliseconds != INFINITE && MonotonicMs() >= deadline) {
      for (size_t i = 0; i < n; ++i) {
        if (objects[i]->TryAcquire()) return static_cast<int>(i);
      }
      return -1;
    }
  }
}

}  // namespace kestrum::platform

using namespace kestrum::platform;

BOOL WINAPI CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object = LookupHandle(handle);
  if (!object || !UnregisterHandle(handle)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnClose();
  return TRUE;
}

namespace {

DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, bool spin) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll) {
    SetError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = handles[i] == GetCurrentThread() ? CurrentThreadWaitable()
                                                  : std::dynamic_pointer_cast<Waitable>(LookupHandle(handles[i]));
    if (!objects[i]) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const int index = WaitAny(objects, count, milliseconds, spin);
  if (index == -1) return WAIT_TIMEOUT;
  if (index < 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WAIT_OBJECT_0 + static_cast<DWORD>(index);
}

}  // namespace

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
  return WaitForObjects(count, handles, waitAll, milliseconds, true);
}

DWORD WaitForMultipleObjectsWithoutSpin(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForObjects(count, handles, waitAll, milliseconds, false);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// Alertable waits are not offered: no asynchronous procedure call is ever queued here.
DWORD WINAPI WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                      DWORD milliseconds, BOOL) {
  return WaitForMultipleObjects(count, events, waitAll, milliseconds);
}
