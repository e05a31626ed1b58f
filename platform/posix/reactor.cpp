// The epoll sets behind overlapped socket operations, and the reactor thread.
//
// Deviation from Windows, by design: an operation that cannot finish at once is finished by the
// thread that polls its set (a thread waiting on its port, else the reactor), which then queues
// its packet; Windows finishes it in the kernel.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/posix/overlapped.h"

namespace kestrum::platform {
namespace {

constexpr uint64_t kWakeKey = 0;  // the interrupt's eventfd; sockets' ids start at 1
constexpr int kSweepMs = 1;
// Sweeps that found every port polled or idle before the reactor sleeps without a period.
constexpr int kIdleSweeps = 1000;

}  // namespace

Readiness::Readiness() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  activity->fd = epoll_fd_;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;  // level: stays readable until the port's waiter takes it
  event.data.u64 = kWakeKey;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

Readiness::~Readiness() {
  std::lock_guard<std::mutex> lock(activity->guard);
  activity->gone = true;
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Readiness::Watch(const std::shared_ptr<SocketState>& socket, uint32_t events) {
  if (!ok()) return false;
  SocketIo& io = *socket->io;
  if (io.watch_id == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    io.watch_id = next_id_++;
    sockets_.emplace(io.watch_id, socket);
    activity->watching.fetch_add(1, std::memory_order_relaxed);
  }
  int fds[SocketState::kMaxDescriptors];
  const int n = socket->Descriptors(fds);
  // Edge-triggered: operations are tried under the socket's lock until they would block, and
  // an edge that arrives meanwhile is handled once the lock is free. A descriptor watched for
  // other bits is modified, which reports its present readiness again.
  epoll_event event{};
  event.events = events | EPOLLRDHUP | EPOLLET;
  event.data.u64 = io.watch_id;
  const bool changed = events != io.watched_events;
  for (int j = 0; j < io.watched_count && changed; ++j) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, io.watched[j], &event) != 0 && errno != ENOENT) return false;
  }
  io.watched_events = events;
  for (int i = 0; i < n; ++i) {
    bool known = false;
    for (int j = 0; j < io.watched_count && !known; ++j) known = io.watched[j] == fds[i];
    if (known) continue;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fds[i], &event) != 0) {
      if (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fds[i], &event) != 0) return false;
    }
    io.watched[io.watched_count++] = fds[i];
  }
  return true;
}

void Readiness::Unwatch(SocketState& socket, bool closing) {
  SocketIo& io = *socket.io;
  for (int i = 0; i < io.watched_count && !closing; ++i) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, io.watched[i], nullptr);
  io.watched_count = 0;
  io.watched_events = 0;
  if (io.watch_id == 0) return;
  std::shared_ptr<SocketState> doomed;  // never the last reference: the caller holds one
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sockets_.find(io.watch_id);
    if (it != sockets_.end()) {
      doomed = std::move(it->second);
      sockets_.erase(it);
      activity->watching.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  io.watch_id = 0;
}

void Readiness::Interrupt() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

void Readiness::Poll(int milliseconds, bool takeInterrupt, const std::function<void(uint64_t)>* nested) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  const int n = epoll_wait(epoll_fd_, events, kBatch, milliseconds);
  for (int i = 0; i < n; ++i) {
    // Copied out: epoll_event is packed on x86-64, and a reference to the misaligned member
    // would be undefined.
    const uint64_t key = events[i].data.u64;
    const uint32_t ready = events[i].events;
    if (key == kWakeKey) {
      if (takeInterrupt) {
        uint64_t count;
        [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
      }
      continue;
    }
    if ((key & kNestedKey) != 0) {
      if (nested != nullptr) (*nested)(key);
      continue;
    }
    std::shared_ptr<SocketState> socket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sockets_.find(key);
      if (it != sockets_.end()) socket = it->second;
    }
    if (socket) ProgressSocketIo(socket, ready);
  }
}

Reactor& Reactor::Instance() {
  static Reactor* reactor = new Reactor;  // never destroyed: its thread runs until the process ends
  return *reactor;
}

Reactor::Reactor() : own_(std::make_shared<Readiness>()) {
  if (!own_->ok()) return;
  // Returns once the thread runs, so that its start (which a checker may give descriptors of
  // its own for a moment) happens here and not at some later moment of the process.
  auto running = std::make_shared<std::promise<void>>();  // shared: set_value may outlast the wait
  std::future<void> started = running->get_future();
  std::thread([this, running] {
    running->set_value();
    Run();
  }).detach();
  started.wait();
}

bool Reactor::Watch(const std::shared_ptr<SocketState>& socket) {
  SocketIo& io = *socket->io;
  std::shared_ptr<Readiness> set = socket->binding.Bound() ? socket->binding.readiness : nullptr;
  if (!set) set = own_;
  if (io.watcher != set) {
    if (io.watcher) io.watcher->Unwatch(*socket);
    io.watcher = set;
  }
  const uint32_t events = EPOLLIN | (io.writes.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  if (!set->Watch(socket, events)) return false;
  if (set != own_ && !set->activity->polled.load()) NoteUnpolled();
  return true;
}

void Reactor::Unwatch(SocketState& socket, bool closing) {
  SocketIo& io = *socket.io;
  if (io.watcher) io.watcher->Unwatch(socket, closing);
  io.watcher.reset();
}

void Reactor::ForgetDescriptors(SocketState& socket) { socket.io->watched_count = 0; }

void Reactor::Adopt(const std::shared_ptr<Readiness>& set) {
  std::vector<std::shared_ptr<Readiness>> doomed;
  std::lock_guard<std::mutex> lock(mu_);
  doomed.swap(graveyard_);  // destroyed after the lock, when the function returns
  // The sets gone are forgotten here, on the thread binding a socket, and not by the sweep.
  for (size_t i = 0; i < ports_.size();) {
    bool gone;
    {
      std::lock_guard<std::mutex> guard(ports_[i].activity->guard);
      gone = ports_[i].activity->gone;
    }
    if (!gone) {
      ++i;
      continue;
    }
    ports_[i] = std::move(ports_.back());
    ports_.pop_back();
  }
  // Watched in the reactor's set, disarmed until the sweep finds the set unpolled.
  epoll_event event{};
  event.events = EPOLLONESHOT;
  event.data.u64 = Readiness::kNestedKey | next_nested_++;
  if (epoll_ctl(own_->fd(), EPOLL_CTL_ADD, set->fd(), &event) != 0) return;  // the sweep cannot help it
  ports_.push_back(PortSet{set, set->activity, event.data.u64});
}

void Reactor::NoteUnpolled() {
  // Paired with Run's store of asleep_ and its sweep after it: one of the two sees the other.
  if (asleep_.load() && asleep_.exchange(false)) own_->Interrupt();
}

Reactor::Swept Reactor::Sweep() {
  bool active = false;
  bool armed = false;
  std::vector<std::shared_ptr<Readiness::Activity>> rescues;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PortSet& port : ports_) {
      Readiness::Activity& activity = *port.activity;
      if (activity.stranded.load()) {
        active = true;
        const uint64_t dequeues = activity.dequeues.load(std::memory_order_relaxed);
        if (dequeues == activity.swept_dequeues) {
          activity.stranded.store(false);
          rescues.push_back(port.activity);
        }
        activity.swept_dequeues = dequeues;
      }
      if (activity.watching.load(std::memory_order_relaxed) == 0 || activity.polled.load()) continue;
      const uint64_t polls = activity.polls.load();
      // No waiter of the port has polled for a whole period: the reactor watches the set, and
      // polls it once it is ready.
      if (polls == activity.swept_polls && !activity.armed) {
        std::lock_guard<std::mutex> guard(activity.guard);
        if (!activity.gone) {
          epoll_event event{};
          event.events = EPOLLIN | EPOLLONESHOT;
          event.data.u64 = port.key;
          activity.armed = epoll_ctl(own_->fd(), EPOLL_CTL_MOD, activity.fd, &event) == 0;
        }
      }
      activity.swept_polls = polls;
      if (activity.armed) armed = true;
      else active = true;
    }
  }
  // Outside the lock: a rescue takes its port's lock.
  for (const std::shared_ptr<Readiness::Activity>& activity : rescues) activity->rescue();
  return active ? Swept::kActive : armed ? Swept::kArmed : Swept::kIdle;
}

void Reactor::PollNested(uint64_t key) {
  std::shared_ptr<Readiness> set;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PortSet& port : ports_) {
      if (port.key != key) continue;
      port.activity->armed = false;
      set = port.set.lock();
      break;
    }
  }
  if (!set) return;
  set->Poll(0, false);
  // Its last holders let it go meanwhile: it goes where the next socket is bound, so that its
  // descriptors do not close at some moment on this thread.
  std::lock_guard<std::mutex> lock(mu_);
  if (set.use_count() == 1) graveyard_.push_back(std::move(set));
}

void Reactor::Run() {
  using Clock = std::chrono::steady_clock;
  const std::function<void(uint64_t)> nested = [this](uint64_t key) { PollNested(key); };
  int idle_sweeps = 0;
  auto next_sweep = Clock::now();
  for (;;) {
    int wait = kSweepMs;
    if (idle_sweeps >= kIdleSweeps) {
      asleep_.store(true);
      if (Sweep() != Swept::kIdle) {
        asleep_.store(false);
        idle_sweeps = 0;
      } else {
        wait = -1;
      }
    }
    own_->Poll(wait, true, &nested);
    asleep_.store(false);
    const auto now = Clock::now();
    if (now < next_sweep) continue;
    next_sweep = now + std::chrono::milliseconds(kSweepMs);
    idle_sweeps = Sweep() == Swept::kIdle ? idle_sweeps + 1 : 0;
  }
}

}  // namespace kestrum::platform
