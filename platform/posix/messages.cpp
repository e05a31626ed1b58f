// Per-thread message queues, hidden windows, window timers and wsprintfA.
//
// Lock order: the window table's mutex, then a queue's. Window procedures and timer procedures
// are called with no lock held, so they may post, set timers or destroy windows.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/posix/internal.h"

namespace kestrum::platform {
namespace {

constexpr size_t kQueueQuota = 10000;  // posted messages per queue, Windows's default
const HMODULE kProcessModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));

struct Timer {
  HWND window;
  UINT_PTR id;
  DWORD period;
  uint64_t due;  // MonotonicMs
  TIMERPROC proc;
};

// One thread's queue. Threads: its owner reads; any thread posts. Guarded by mu.
struct MessageQueue {
  std::mutex mu;
  std::condition_variable posted_or_timer;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
  bool alive = true;  // false once the owner ended: posts fail
  // Messages posted so far, written under mu: an owner that spins before it blocks reads it
  // without the lock.
  std::atomic<uint64_t> posts{0};
};

struct Window {
  WNDPROC proc;
  DWORD thread;
  std::shared_ptr<MessageQueue> queue;
};

struct WindowClass {
  ATOM atom;
  WNDPROC proc;
};

// Windows and classes of the process. Threads: any. Guarded by mu.
struct WindowTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, Window> windows;
  std::unordered_map<std::string, WindowClass> classes;  // by lower-case name
  uintptr_t next_window = 0x10010;
  ATOM next_atom = 0xC000;
};

WindowTable& Table() {
  static WindowTable* table = new WindowTable;  // outlives every thread's exit
  return *table;
}

uintptr_t Key(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// Drops the window's posted messages and timers; the caller holds the table's mutex.
void ForgetWindowLocked(HWND window, MessageQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mu);
  for (auto it = queue.posted.begin(); it != queue.posted.end();) {
    it = it->hwnd == window ? queue.posted.erase(it) : it + 1;
  }
  for (auto it = queue.timers.begin(); it != queue.timers.end();) {
    it = it->window == window ? queue.timers.erase(it) : it + 1;
  }
}

// The calling thread's queue, made on first use; at thread exit its windows go and posts to it
// fail.
class ThreadQueue {
 public:
  ~ThreadQueue() { Release(); }
  void Release() {
    if (!queue_) return;
    {
      WindowTable& table = Table();
      std::lock_guard<std::mutex> lock(table.mu);
      for (auto it = table.windows.begin(); it != table.windows.end();) {
        it = it->second.queue == queue_ ? table.windows.erase(it) : std::next(it);
      }
      std::lock_guard<std::mutex> queue_lock(queue_->mu);
      queue_->alive = false;
      queue_->posted.clear();
      queue_->timers.clear();
    }
    // Only now, with its mutex released: the queue may go with this last reference.
    queue_.reset();
  }
  const std::shared_ptr<MessageQueue>& Get() {
    if (!queue_) queue_ = std::make_shared<MessageQueue>();
    return queue_;
  }

 private:
  std::shared_ptr<MessageQueue> queue_;
};

thread_local ThreadQueue t_queue;

bool Matches(const MSG& message, HWND window, UINT low, UINT high) {
  if (window != nullptr && message.hwnd != window) return false;
  if (low == 0 && high == 0) return true;
  return message.message >= low && message.message <= high;
}

std::string Lower(const char* name) {
  std::string text(name);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void EndThreadMessages() { t_queue.Release(); }

}  // namespace kestrum::platform

using namespace kestrum::platform;

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return kProcessModule;
  SetError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || windowClass->lpszClassName[0] == '\0') {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto inserted = table.classes.emplace(Lower(windowClass->lpszClassName),
                                        WindowClass{table.next_atom, windowClass->lpfnWndProc});
  if (!inserted.second) {
    SetError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return table.next_atom++;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND,
                            HMENU, HINSTANCE, LPVOID) {
  const std::shared_ptr<MessageQueue>& queue = t_queue.Get();
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  const WindowClass* found = nullptr;
  const uintptr_t atom = reinterpret_cast<uintptr_t>(className);
  if (className != nullptr && atom > 0xFFFF) {
    auto it = table.classes.find(Lower(className));
    if (it != table.classes.end()) found = &it->second;
  } else if (atom != 0) {  // MAKEINTATOM
    for (const auto& entry : table.classes) {
      if (entry.second.atom == atom) found = &entry.second;
    }
  }
  if (found == nullptr) {
    SetError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const uintptr_t key = table.next_window;
  table.next_window += 4;
  table.windows.emplace(key, Window{found->proc, GetCurrentThreadId(), queue});
  return reinterpret_cast<HWND>(key);
}

BOOL WINAPI DestroyWindow(HWND window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.windows.find(Key(window));
  if (it == table.windows.end()) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (it->second.thread != GetCurrentThreadId()) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ForgetWindowLocked(window, *it->second.queue);
  table.windows.erase(it);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  return table.windows.count(Key(window)) != 0 ? TRUE : FALSE;
}

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> queue;
  WindowTable& table = Table();
  // The table's lock is held through the push, so that a window destroyed meanwhile cannot be
  // left with a message in its queue.
  std::unique_lock<std::mutex> table_lock(table.mu);
  if (window == nullptr) {
    queue = t_queue.Get();
  } else {
    auto it = table.windows.find(Key(window));
    if (it == table.windows.end()) {
      SetError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    queue = it->second.queue;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    if (!queue->alive) {
      SetError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (queue->posted.size() >= kQueueQuota) {
      SetError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    queue->posted.push_back(MSG{window, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
    queue->posts.fetch_add(1, std::memory_order_release);
  }
  queue->posted_or_timer.notify_one();
  return TRUE;
}

BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr) {
    SetError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (window != nullptr && !IsWindow(window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  MessageQueue& queue = *t_queue.Get();
  std::unique_lock<std::mutex> lock(queue.mu);
  bool spun = false;
  for (;;) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
      if (!Matches(*it, window, filterMin, filterMax)) continue;
      *message = *it;
      queue.posted.erase(it);
      return message->message == WM_QUIT ? FALSE : TRUE;
    }
    // No posted message: the earliest matching timer, delivered when due.
    Timer* next = nullptr;
    for (Timer& timer : queue.timers) {
      const MSG probe{timer.window, WM_TIMER, 0, 0, 0, POINT{0, 0}};
      if (!Matches(probe, window, filterMin, filterMax)) continue;
      if (next == nullptr || timer.due < next->due) next = &timer;
    }
    const uint64_t now = MonotonicMs();
    if (next != nullptr && next->due <= now) {
      next->due = now + next->period;
      *message = MSG{next->window, WM_TIMER, next->id, reinterpret_cast<LPARAM>(next->proc),
                     GetTickCount(), POINT{0, 0}};
      return TRUE;
    }
    // Before it blocks the owner watches a little for a post (spin.cpp says when), up to the
    // next timer at most.
    if (!spun) {
      spun = true;
      uint64_t limit = SpinLimitNs();
      if (next != nullptr) limit = std::min<uint64_t>(limit, (next->due - now) * 1000000u);
      if (limit > 0) {
        const uint64_t seen = queue.posts.load(std::memory_order_relaxed);
        lock.unlock();
        SpinUntil([&] { return queue.posts.load(std::memory_order_acquire) != seen; }, limit);
        lock.lock();
        continue;
      }
    }
    if (next == nullptr) {
      queue.posted_or_timer.wait(lock);
    } else {
      queue.posted_or_timer.wait_for(lock, std::chrono::milliseconds(next->due - now));
    }
  }
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* message) {
  if (message == nullptr || message->hwnd == nullptr) return 0;
  if (message->message == WM_TIMER && message->lParam != 0) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                 GetTickCount());
    return 0;
  }
  WNDPROC proc = nullptr;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.windows.find(Key(message->hwnd));
    if (it == table.windows.end()) {
      SetError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (it->second.thread != GetCurrentThreadId()) {
      SetError(ERROR_ACCESS_DENIED);
      return 0;
    }
    proc = it->second.proc;
  }
  return proc(message->hwnd, message->message, message->wParam, message->lParam);
}

UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc) {
  if (window == nullptr) {
    SetError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (elapse < USER_TIMER_MINIMUM) elapse = USER_TIMER_MINIMUM;
  if (elapse > USER_TIMER_MAXIMUM) elapse = USER_TIMER_MAXIMUM;
  WindowTable& table = Table();
  std::lock_guard<std::mutex> table_lock(table.mu);
  auto it = table.windows.find(Key(window));
  if (it == table.windows.end()) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MessageQueue& queue = *it->second.queue;
  {
    std::lock_guard<std::mutex> lock(queue.mu);
    const Timer timer{window, id, elapse, MonotonicMs() + elapse, timerProc};
    bool replaced = false;
    for (Timer& existing : queue.timers) {
      if (existing.window == window && existing.id == id) {
        existing = timer;
        replaced = true;
      }
    }
    if (!replaced) queue.timers.push_back(timer);
  }
  queue.posted_or_timer.notify_one();  // its owner may be waiting for a later timer
  return id == 0 ? 1 : id;
}

BOOL WINAPI KillTimer(HWND window, UINT_PTR id) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> table_lock(table.mu);
  auto it = table.windows.find(Key(window));
  if (it != table.windows.end()) {
    MessageQueue& queue = *it->second.queue;
    std::lock_guard<std::mutex> lock(queue.mu);
    for (auto timer = queue.timers.begin(); timer != queue.timers.end(); ++timer) {
      if (timer->window == window && timer->id == id) {
        queue.timers.erase(timer);
        return TRUE;
      }
    }
  }
  SetError(ERROR_INVALID_TIMER_ID);
  return FALSE;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  constexpr int kLimit = 1024;  // characters, the terminator comes after them
  if (buffer == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, kLimit + 1, format, args);
  va_end(args);
  if (length < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return length < kLimit ? length : kLimit;
}
