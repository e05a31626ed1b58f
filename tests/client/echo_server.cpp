#include "tests/client/echo_server.h"

#include <chrono>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using Fd = SOCKET;
using PollFd = WSAPOLLFD;
namespace {
int Poll(PollFd* fds, size_t count, int ms) { return WSAPoll(fds, static_cast<ULONG>(count), ms); }
void CloseFd(intptr_t fd) { closesocket(static_cast<SOCKET>(fd)); }
}  // namespace
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
using Fd = int;
using PollFd = pollfd;
namespace {
int Poll(PollFd* fds, size_t count, int ms) { return poll(fds, count, ms); }
void CloseFd(intptr_t fd) { close(static_cast<int>(fd)); }
}  // namespace
#endif

namespace kestrum::clienttest {

EchoServer::EchoServer(Mode mode, int receiveBuffer) : m_mode(mode) {
  Fd fd = socket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
  if (fd == INVALID_SOCKET) return;
#else
  if (fd < 0) return;
#endif
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  }
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    CloseFd(static_cast<intptr_t>(fd));
    return;
  }
  m_listener = static_cast<intptr_t>(fd);
  m_port = ntohs(local.sin_port);
  m_thread = std::thread([this] { Run(); });
}

EchoServer::~EchoServer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  for (intptr_t fd : m_connections) {
    if (fd >= 0) CloseFd(fd);
  }
  if (m_listener >= 0) CloseFd(m_listener);
}

void EchoServer::Run() {
  std::vector<char> buffer(64 * 1024);
  while (!m_stop) {
    std::vector<PollFd> fds;
    fds.push_back({static_cast<Fd>(m_listener), POLLIN, 0});
    std::vector<size_t> which;
    if (m_mode != kManual) {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = 0; i < m_connections.size(); ++i) {
        if (m_connections[i] < 0) continue;
        fds.push_back({static_cast<Fd>(m_connections[i]), POLLIN, 0});
        which.push_back(i);
      }
    }
    // A short poll, so that the destructor's stop is seen promptly.
    if (Poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      Fd accepted = accept(static_cast<Fd>(m_listener), nullptr, nullptr);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections.push_back(static_cast<intptr_t>(accepted));
      m_changed.notify_all();
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const Fd fd = fds[k].fd;
      const int got = recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (got <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        CloseFd(static_cast<intptr_t>(fd));
        m_connections[which[k - 1]] = -1;
        m_changed.notify_all();
        continue;
      }
      if (m_mode == kEcho) {
        int sent = 0;
        while (sent < got) {
          const int done = send(fd, buffer.data() + sent, got - sent, 0);
          if (done <= 0) break;
          sent += done;
        }
      } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buffer.data(), static_cast<size_t>(got));
        m_changed.notify_all();
      }
    }
  }
}

bool EchoServer::WaitAccepted(int count, int boundMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                            [&] { return static_cast<int>(m_connections.size()) >= count; });
}

bool EchoServer::SendToClient(int n, const void* data, size_t length) {
  intptr_t fd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (n < 0 || n >= static_cast<int>(m_connections.size()) || m_connections[n] < 0) return false;
    fd = m_connections[n];
  }
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const int done = send(static_cast<Fd>(fd), bytes, static_cast<int>(length), 0);
    if (done <= 0) return false;
    bytes += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

void EchoServer::CloseClient(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (n < 0 || n >= static_cast<int>(m_connections.size()) || m_connections[n] < 0) return;
  CloseFd(m_connections[n]);
  m_connections[n] = -1;
}

std::string EchoServer::WaitReceived(size_t bytes, int boundMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return m_received.size() >= bytes; });
  return m_received;
}

}  // namespace kestrum::clienttest
