// The epoll reactor behind overlapped socket operations.
//
// Deviation from Windows, by design: an operation that cannot finish at once is finished by this
// one thread, which then queues its packet; Windows finishes it in the kernel.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/overlapped.h"

namespace kestrum::platform {

Reactor& Reactor::Instance() {
  static Reactor* reactor = new Reactor;  // never destroyed: its thread runs until the process ends
  return *reactor;
}

Reactor::Reactor() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
}

bool Reactor::Watch(const std::shared_ptr<SocketState>& socket) {
  if (epoll_fd_ < 0) return false;
  SocketIo& io = *socket->io;
  if (io.watch_id == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    io.watch_id = next_id_++;
    sockets_.emplace(io.watch_id, socket);
  }
  int fds[SocketState::kMaxDescriptors];
  const int n = socket->Descriptors(fds);
  for (int i = 0; i < n; ++i) {
    bool known = false;
    for (int j = 0; j < io.watched_count && !known; ++j) known = io.watched[j] == fds[i];
    if (known) continue;
    // Edge-triggered: operations are tried under the socket's lock until they would block, and
    // an edge that arrives meanwhile is handled once the lock is free.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = io.watch_id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fds[i], &event) != 0 && errno != EEXIST) return false;
    io.watched[io.watched_count++] = fds[i];
  }
  return true;
}

void Reactor::ForgetDescriptors(SocketState& socket) { socket.io->watched_count = 0; }

void Reactor::Unwatch(SocketState& socket) {
  SocketIo& io = *socket.io;
  for (int i = 0; i < io.watched_count; ++i) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, io.watched[i], nullptr);
  io.watched_count = 0;
  if (io.watch_id == 0) return;
  std::shared_ptr<SocketState> doomed;  // never the last reference: the caller holds one
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sockets_.find(io.watch_id);
    if (it != sockets_.end()) {
      doomed = std::move(it->second);
      sockets_.erase(it);
    }
  }
  io.watch_id = 0;
}

void Reactor::Run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    const int n = epoll_wait(epoll_fd_, events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // Copied out: epoll_event is packed on x86-64, and a reference to the misaligned
      // member would be undefined.
      const uint64_t key = events[i].data.u64;
      const uint32_t ready = events[i].events;
      std::shared_ptr<SocketState> socket;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sockets_.find(key);
        if (it != sockets_.end()) socket = it->second;
      }
      if (socket) ProgressSocketIo(socket, ready);
    }
  }
}

}  // namespace kestrum::platform
