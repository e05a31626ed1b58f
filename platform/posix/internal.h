// Internals shared by the POSIX implementation of the platform layer.
#pragma once

#include <poll.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cpu_relax.h"
#include "platform/posix/win32_api.h"

namespace kestrum::platform {

// ---- Errors ------------------------------------------------------------------------------------

// Stores a Win32 or Winsock error number as the calling thread's last error.
void SetError(DWORD error);
// The Winsock number for a socket call's errno.
int WinsockErrorFromErrno(int err);
// The Win32 number for a file or system call's errno.
DWORD Win32ErrorFromErrno(int err);
// How many WSAStartup calls are outstanding.
int WSAStartupCount();

// ---- Handles -------------------------------------------------------------------------------------

// The descriptors of one wait. Waits run once per datagram on a receive path, so the common
// sizes live on the stack and only a very large wait allocates.
class PollSet {
 public:
  void push_back(const pollfd& entry) {
    if (size_ < kInline) inline_[size_] = entry;
    else overflow_.push_back(entry);
    ++size_;
    if (size_ == kInline + 1) Spill();
  }
  void clear() {
    size_ = 0;
    overflow_.clear();
  }
  size_t size() const { return size_; }
  pollfd* data() { return size_ <= kInline ? inline_ : overflow_.data(); }

 private:
  static constexpr size_t kInline = 128;
  // Moves the inline entries in front of the overflow once the set outgrows them.
  void Spill() {
    overflow_.insert(overflow_.begin(), inline_, inline_ + kInline);
  }
  pollfd inline_[kInline];
  std::vector<pollfd> overflow_;
  size_t size_ = 0;
};

// Every HANDLE is a HandleObject registered in a process-wide table, so that a closed or bogus
// handle fails with ERROR_INVALID_HANDLE instead of touching freed memory. Objects are reference
// counted: a wait or a running thread keeps its object alive after CloseHandle.
class Readiness;

// The completion port a handle or socket was bound to by CreateIoCompletionPort, kept in the
// object itself. Bound once and never changed, so that readers take no lock: Bind fills the
// fields and then publishes them through `state`.
struct PortBinding {
  std::atomic<int> state{0};  // 0 unbound, 1 being bound, 2 bound
  HANDLE port = nullptr;
  ULONG_PTR key = 0;
  std::shared_ptr<Readiness> readiness;  // sockets: the port's readiness set

  bool Get(HANDLE* boundPort, ULONG_PTR* boundKey) const {
    if (state.load(std::memory_order_acquire) != 2) return false;
    *boundPort = port;
    *boundKey = key;
    return true;
  }
  bool Bound() const { return state.load(std::memory_order_acquire) == 2; }
};

class HandleObject : public std::enable_shared_from_this<HandleObject> {
 public:
  virtual ~HandleObject() = default;
  // Called once by CloseHandle, after the handle left the table; waits still hold the object.
  virtual void OnClose() {}

  PortBinding binding;
};

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// Removes the handle from the table; the object lives on while references remain.
bool UnregisterHandle(HANDLE handle);

// A handle that waits can poll. Its signal state lives in `signalled_`; the eventfd mirrors it
// only while some waiter is blocked in poll(), so a wait that finds the object signalled (the
// common case) costs no system call. Threads: any. Guarded by mu_.
class Waitable : public HandleObject {
 public:
  explicit Waitable(bool manualReset, bool initialState);
  ~Waitable() override;
  bool ok() const { return fd_ >= 0; }

  // Consumes the signal (auto reset) or observes it (manual reset).
  bool TryAcquire();
  void Set();
  void Reset();
  bool IsSignalled();

  // Wakes the blocked waiters without signalling, so that they poll again with the
  // descriptors the object asks for now.
  void Repoll();

  // A waiter registers before it polls; false when the object became signalled meanwhile.
  bool RegisterBlocked();
  void UnregisterBlocked();
  int BlockedCount();

  // Whether the signal may be set without a lock taken; a spinning waiter reads it.
  bool LooksSignalled() const { return signalled_.load(std::memory_order_acquire); }
  // Whether a waiter must poll more than the object's own descriptor to see it signalled (the
  // sockets selected onto an event): such a wait cannot spin on the signal alone.
  virtual bool PollsMore() { return false; }

  // Appends the descriptors a waiter polls for this object.
  virtual void AddPollFds(PollSet& fds);
  // Called by a waiter after poll() with the entries this object appended.
  virtual void OnPolled(const pollfd* fds, size_t count);

 private:
  std::mutex mu_;
  const bool manual_reset_;
  std::atomic<bool> signalled_;  // written under mu_
  bool fd_signalled_ = false;
  bool repoll_ = false;  // the eventfd was written by Repoll, not by Set
  int blocked_ = 0;
  int fd_ = -1;
};

// What a wait on GetCurrentThread()'s pseudo handle waits for: the calling thread's end, which
// that thread never sees.
std::shared_ptr<Waitable> CurrentThreadWaitable();

// Waits until one of the objects can be acquired; returns its index, or -1 on time-out. Without
// `spin` it blocks at once instead of watching the objects first.
int WaitAny(const std::shared_ptr<Waitable>* objects, size_t count, DWORD milliseconds, bool spin = true);

// ---- Events --------------------------------------------------------------------------------------

class SocketState;

// CreateEvent and WSACreateEvent objects. Sockets selected onto the event add their descriptors
// to every wait on it, and the waiter records their network events (no helper thread).
class EventObject : public Waitable {
 public:
  using Waitable::Waitable;
  bool PollsMore() override;
  void AddPollFds(PollSet& fds) override;
  void OnPolled(const pollfd* fds, size_t count) override;

  // The sockets selected onto this event; guarded by SelectMutex().
  std::vector<SocketState*> selected;
};

std::shared_ptr<EventObject> LookupEvent(HANDLE handle);

// Guards all socket-event selection and recording state, of events and sockets alike.
std::mutex& SelectMutex();

// ---- Windows and messages ------------------------------------------------------------------------

// Destroys the calling thread's windows and closes its queue; a thread made by CreateThread
// calls it before its handle is signalled, as Windows does.
void EndThreadMessages();

// ---- Time ---------------------------------------------------------------------------------------

// Milliseconds of the monotonic clock, 64 bits.
uint64_t MonotonicMs();

// ---- Spinning ------------------------------------------------------------------------------------

// How long a wait may watch for its answer before it blocks: 0 where the process may run on two
// processors or fewer (spin.cpp says why).
uint64_t SpinLimitNs();

// Calls `ready` until it returns true or `limitNs` have passed; returns its last answer.
template <typename Ready>
bool SpinUntil(Ready ready, uint64_t limitNs) {
  if (limitNs == 0) return false;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    kestrum::CpuRelax();
    if (round % 16 != 0) continue;  // the clock is read every few rounds
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t spent = (now.tv_sec - start.tv_sec) * 1000000000ll + (now.tv_nsec - start.tv_nsec);
    if (spent >= static_cast<int64_t>(limitNs)) return ready();
  }
}

}  // namespace kestrum::platform
