// What a socket costs in descriptors of this layer, and an accept at the descriptor limit: a
// socket is one descriptor while nothing waits on it, and AcceptEx needs no descriptor beyond
// the accept socket made before it, as on Windows, which needs no new handle there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/loopback.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace kestrum::test;

namespace {

#if !defined(_WIN32)

// The process's open descriptors, and the highest of them.
int OpenDescriptors(int* highest = nullptr) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0, top = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) {
      ++count;
      if (fd > top) top = fd;
    }
  }
  closedir(dir);
  if (highest != nullptr) *highest = top;
  return count;
}

// Lowers the descriptor limit and takes every free descriptor below it; undoes both when it ends.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    OpenDescriptors(&highest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int fd; ok_ && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

#endif

class DescriptorLimit : public TrackedSockets {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows sockets are handles: no descriptor count or limit applies";
#else
    ASSERT_TRUE(port_.ok());
    ASSERT_GT(OpenDescriptors(), 0) << "no /proc/self/fd";
#endif
  }
  CompletionPort port_;
};

TEST_F(DescriptorLimit, ASocketCostsOneDescriptorWhileNothingWaitsOnIt) {
#if !defined(_WIN32)
  const int before = OpenDescriptors();
  constexpr int kEach = 8;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_NE(INVALID_SOCKET, Track(socket(AF_INET, SOCK_STREAM, 0)));
    ASSERT_NE(INVALID_SOCKET, Track(socket(AF_INET, SOCK_DGRAM, 0)));
  }
  EXPECT_EQ(before + 2 * kEach, OpenDescriptors());

  // A connection with an overlapped receive pending costs no more than its own descriptor.
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
  ASSERT_TRUE(port_.Bind(server, 1));
  char buffer[8];
  WSABUF wsabuf{sizeof buffer, buffer};
  for (int round = 0; round < 2; ++round) {  // the first may start the process's one reactor
    const int connected = OpenDescriptors();
    DWORD flags = 0, received = 0;
    OVERLAPPED overlapped{};
    ASSERT_EQ(SOCKET_ERROR, WSARecv(server, &wsabuf, 1, &received, &flags, &overlapped, nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    if (round == 1) {
      EXPECT_EQ(connected, OpenDescriptors());
    }
    ASSERT_EQ(1, send(client, "x", 1, 0));
    Packet p = port_.Next();
    ASSERT_TRUE(p.dequeued);
    EXPECT_EQ(1u, p.bytes);
  }
#endif
}

TEST_F(DescriptorLimit, AcceptExAtTheLimitTakesTheAcceptSocketMadeBefore) {
#if !defined(_WIN32)
  SOCKET listener = Listener();
  ASSERT_TRUE(port_.Bind(listener, 1));
  SOCKET accepted = Track(socket(AF_INET, SOCK_STREAM, 0));
  SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
  constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
  char addresses[2 * kAddressLength];
  OVERLAPPED overlapped{};
  DWORD received = 0;
  ASSERT_FALSE(AcceptEx(listener, accepted, addresses, 0, kAddressLength, kAddressLength, &received, &overlapped));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());

  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.ok());
  ASSERT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, 0)) << "descriptors are left";
  ASSERT_EQ(WSAEMFILE, WSAGetLastError());
  sockaddr_in target = LocalName(listener);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  Packet p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error) << "the accept needed a descriptor of its own";
  ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                          sizeof listener));
  // Blocking calls at the limit, without a descriptor to wake them on close, still work.
  ASSERT_EQ(4, send(accepted, "ping", 4, 0));
  char reply[8] = {};
  EXPECT_EQ(4, recv(client, reply, sizeof reply, 0));

  // A second accept at the limit: the reserve came back once the first connection had moved.
  ASSERT_EQ(0, closesocket(accepted));
  opened_.erase(std::find(opened_.begin(), opened_.end(), accepted));
  SOCKET again = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(INVALID_SOCKET, again) << "the closed socket's descriptor is free again";
  ASSERT_FALSE(AcceptEx(listener, again, addresses, 0, kAddressLength, kAddressLength, &received, &overlapped));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, 0)) << "the reserve is no descriptor for the application";
  closesocket(client);
  opened_.erase(std::find(opened_.begin(), opened_.end(), client));
  client = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(INVALID_SOCKET, client);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
  p = port_.Next();
  ASSERT_TRUE(p.dequeued);
  EXPECT_EQ(0u, p.error);
#endif
}

}  // namespace
