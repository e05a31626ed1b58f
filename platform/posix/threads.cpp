// Threads with waitable handles, ids and best-effort priorities.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>

#include "platform/posix/internal.h"

namespace kestrum::platform {
namespace {

// The handle of a thread made by CreateThread; signalled when the thread ends. Its fields are
// written once by the creator and the thread itself, guarded by mu_.
class ThreadObject : public Waitable {
 public:
  ThreadObject() : Waitable(true, false) {}

  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;

  std::mutex mu;
  std::condition_variable changed;
  pid_t tid = 0;
  bool suspended = false;
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
};

thread_local int t_priority = THREAD_PRIORITY_NORMAL;  // for threads not made by CreateThread
thread_local ThreadObject* t_self = nullptr;           // for threads made by CreateThread

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// The thread's id, asked of the system once: the reports of the client sockets and the window
// calls compare it on every pass. A child of fork starts from the forking thread's copy, so
// the child forgets it.
thread_local pid_t t_tid = 0;

void ForgetTidInChild() { t_tid = 0; }

pid_t CurrentTid() {
  if (t_tid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetTidInChild) == 0;
    (void)registered;
    t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  return t_tid;
}

void* ThreadMain(void* argument) {
  auto* keep = static_cast<std::shared_ptr<ThreadObject>*>(argument);
  ThreadObject& self = **keep;
  t_self = &self;
  {
    std::unique_lock<std::mutex> lock(self.mu);
    self.tid = CurrentTid();
    self.changed.notify_all();
    self.changed.wait(lock, [&] { return !self.suspended; });
  }
  const DWORD exit_code = self.start(self.parameter);
  EndThreadMessages();
  {
    std::lock_guard<std::mutex> lock(self.mu);
    self.exit_code = exit_code;
    self.ended = true;
  }
  self.Set();
  delete keep;
  return nullptr;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
  return std::dynamic_pointer_cast<ThreadObject>(LookupHandle(handle));
}

// Windows priority to a nice value: raised where the process may, never real-time scheduling.
int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -15;
    default: return INT_MIN;
  }
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  if (!thread->ok()) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->start = start;
  thread->parameter = parameter;
  thread->suspended = (creationFlags & CREATE_SUSPENDED) != 0;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    pthread_attr_setstacksize(&attributes, std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN));
  }
  HANDLE handle = RegisterHandle(thread);
  auto* keep = new std::shared_ptr<ThreadObject>(thread);
  pthread_t id;
  const int error = pthread_create(&id, &attributes, ThreadMain, keep);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete keep;
    UnregisterHandle(handle);
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(thread->mu);
  thread->changed.wait(lock, [&] { return thread->tid != 0; });
  if (threadId != nullptr) *threadId = static_cast<DWORD>(thread->tid);
  return handle;
}

DWORD WINAPI ResumeThread(HANDLE handle) {
  auto thread = LookupThread(handle);
  if (!thread) {
    SetError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lock(thread->mu);
  const DWORD previous = thread->suspended ? 1 : 0;
  thread->suspended = false;
  thread->changed.notify_all();
  return previous;
}

namespace kestrum::platform {

std::shared_ptr<Waitable> CurrentThreadWaitable() {
  if (t_self != nullptr) return std::static_pointer_cast<Waitable>(t_self->shared_from_this());
  thread_local std::shared_ptr<Waitable> never = std::make_shared<Waitable>(true, false);
  return never;
}

}  // namespace kestrum::platform

HANDLE WINAPI GetCurrentThread() { return kCurrentThread; }
DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(CurrentTid()); }

DWORD WINAPI GetThreadId(HANDLE handle) {
  if (handle == kCurrentThread) return GetCurrentThreadId();
  auto thread = LookupThread(handle);
  if (!thread) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(thread->mu);
  return static_cast<DWORD>(thread->tid);
}

BOOL WINAPI SetThreadPriority(HANDLE handle, int priority) {
  const int nice = NiceFor(priority);
  if (nice == INT_MIN) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t tid;
  if (handle == kCurrentThread && t_self == nullptr) {
    t_priority = priority;
    tid = CurrentTid();
  } else {
    auto thread = handle == kCurrentThread
                      ? std::static_pointer_cast<ThreadObject>(t_self->shared_from_this())
                      : LookupThread(handle);
    if (!thread) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(thread->mu);
    thread->priority = priority;
    if (thread->ended) return TRUE;
    tid = thread->tid;
  }
  // Best effort: without the right to raise, the thread keeps its present priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE handle) {
  if (handle == kCurrentThread && t_self == nullptr) return t_priority;
  auto thread = handle == kCurrentThread
                    ? std::static_pointer_cast<ThreadObject>(t_self->shared_from_this())
                    : LookupThread(handle);
  if (!thread) {
    SetError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  std::lock_guard<std::mutex> lock(thread->mu);
  return thread->priority;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = LookupThread(handle);
  if (!thread || exitCode == nullptr) {
    SetError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(thread->mu);
  *exitCode = thread->exit_code;
  return TRUE;
}
