// Threads waiting on a completion port that has sockets bound: operations progress while no
// thread waits, a post reaches a waiter that is watching the port's sockets, posts from a
// handler whose thread leaves reach the others, a socket's completion is not held back behind
// packets that a waiter keeps queuing, and with several waiters each socket's operations still
// take their bytes, and give their packets, in the order they started.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/completion.h"
#include "tests/platform/tracked_sockets.h"
#include "tests/support/test_thread.h"

using namespace kestrum::test;

namespace {

constexpr ULONG_PTR kKey = 11;

class PortWaiters : public TrackedSockets {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, port_); }
  void TearDown() override {
    TrackedSockets::TearDown();
    CloseHandle(port_);
  }
  // A connected pair whose `server` end is bound to the port.
  void Pair(SOCKET* server, SOCKET* client) {
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(client, server));
    ASSERT_EQ(port_, CreateIoCompletionPort(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(*server)), port_, kKey, 0));
  }
  // Starts a receive that must wait.
  void StartReceive(SOCKET s, char* buffer, ULONG length, OVERLAPPED* overlapped) {
    WSABUF wsabuf{length, buffer};
    DWORD flags = 0;
    DWORD received = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecv(s, &wsabuf, 1, &received, &flags, overlapped, nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }

  HANDLE port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
};

TEST_F(PortWaiters, ReceiveCompletesWhileNoThreadWaitsOnThePort) {
  SOCKET server, client;
  Pair(&server, &client);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, done);
  char buffer[8] = {};
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  ASSERT_NO_FATAL_FAILURE(StartReceive(server, buffer, sizeof buffer, &overlapped));
  ASSERT_EQ(4, send(client, "ping", 4, 0));
  // The event says the operation finished before anyone asked the port.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, kPromptMs));
  EXPECT_EQ(0, std::memcmp(buffer, "ping", 4));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &got, 0)) << "the packet is queued already";
  EXPECT_EQ(&overlapped, got);
  EXPECT_EQ(4u, bytes);
  EXPECT_EQ(kKey, key);
  CloseHandle(done);
}

// Each waiter takes one packet and reports it; `count` waiters, all blocked on the port while
// the sockets bound to it have operations waiting.
struct Waiters {
  Waiters(HANDLE port, int count) : port_(port), taken(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      threads.push_back(StartThread([this, port, i] {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        taken[static_cast<size_t>(i)] = key;
        return DWORD{0};
      }));
    }
  }
  // True when every waiter returned within the bound.
  bool AllReturned() {
    for (HANDLE t : threads) {
      if (WaitForSingleObject(t, kPromptMs) != WAIT_OBJECT_0) return false;
    }
    return true;
  }
  ~Waiters() {
    for (HANDLE t : threads) {
      // One still waiting (a failed case) is freed by a packet of its own.
      if (WaitForSingleObject(t, 0) != WAIT_OBJECT_0) PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    }
    for (HANDLE t : threads) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
  }
  HANDLE port_;
  std::vector<ULONG_PTR> taken;  // each waiter's key, written by it
  std::vector<HANDLE> threads;
};

TEST_F(PortWaiters, PostsReachWaitersWhileTheyWatchThePortsSockets) {
  SOCKET server, client;
  Pair(&server, &client);
  char buffer[8];
  OVERLAPPED overlapped{};
  ASSERT_NO_FATAL_FAILURE(StartReceive(server, buffer, sizeof buffer, &overlapped));
  for (int count : {1, 3}) {
    Waiters waiters(port_, count);
    // Posted whether or not the waiters have reached their wait yet: each must take one.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, static_cast<ULONG_PTR>(100 + i), nullptr));
    }
    ASSERT_TRUE(waiters.AllReturned()) << count << " waiters";
    std::vector<bool> seen(static_cast<size_t>(count));
    for (ULONG_PTR key : waiters.taken) {
      ASSERT_GE(key, 100u);
      ASSERT_LT(key, 100u + static_cast<ULONG_PTR>(count));
      EXPECT_FALSE(seen[key - 100]) << "one post, one waiter";
      seen[key - 100] = true;
    }
  }
  // The receive still waits, and completes through the port.
  ASSERT_EQ(2, send(client, "ok", 2, 0));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &got, kPromptMs));
  EXPECT_EQ(&overlapped, got);
  EXPECT_EQ(2u, bytes);
}

TEST_F(PortWaiters, AReadySocketIsNotHeldBackBehindQueuedPackets) {
  SOCKET server, client;
  Pair(&server, &client);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, done);
  char buffer[8] = {};
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;  // set at completion, beside the packet
  ASSERT_NO_FATAL_FAILURE(StartReceive(server, buffer, sizeof buffer, &overlapped));
  constexpr ULONG_PTR kPostKey = 77;
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, kPostKey, nullptr));
  ASSERT_EQ(4, send(client, "data", 4, 0));
  // Counted from when the bytes are at the socket, or already taken by the receive.
  for (const DWORD until = GetTickCount() + kPromptMs; WaitForSingleObject(done, 0) != WAIT_OBJECT_0;) {
    u_long readable = 0;
    ASSERT_EQ(0, ioctlsocket(server, FIONREAD, &readable));
    if (readable > 0) break;
    ASSERT_LT(static_cast<LONG>(GetTickCount() - until), 0) << "the bytes never arrived";
    SwitchToThread();
  }
  // A waiter that queues a packet each time it takes one never finds the port empty; the
  // receive's packet still comes within a few of its own.
  int taken = 0;
  bool completed = false;
  while (!completed && taken < 100000) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED got = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &got, kPromptMs));
    if (got == &overlapped) {
      EXPECT_EQ(4u, bytes);
      completed = true;
    } else {
      ASSERT_EQ(kPostKey, key);
      ++taken;
      ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, kPostKey, nullptr));
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_LE(taken, 64) << "the socket's completion waited behind the posted packets";
  EXPECT_EQ(0, std::memcmp(buffer, "data", 4));
  CloseHandle(done);
}

TEST_F(PortWaiters, SeveralWaitersKeepEachSocketsOrder) {
  constexpr int kSockets = 3;
  constexpr int kReceives = 16;
  constexpr int kWaiters = 4;
  SOCKET servers[kSockets], clients[kSockets];
  for (int s = 0; s < kSockets; ++s) ASSERT_NO_FATAL_FAILURE(Pair(&servers[s], &clients[s]));
  char buffers[kSockets][kReceives][3];
  OVERLAPPED records[kSockets][kReceives] = {};
  for (int s = 0; s < kSockets; ++s) {
    for (int r = 0; r < kReceives; ++r) {
      ASSERT_NO_FATAL_FAILURE(StartReceive(servers[s], buffers[s][r], sizeof buffers[s][r], &records[s][r]));
    }
  }
  // Each waiter notes, per socket, the index of each record it dequeued in the order it took
  // them; the port hands out one socket's packets in order, so each waiter's list rises. The
  // waiter that takes the last packet posts the others' end packets from its handler and
  // leaves: they must reach the waiters asleep all the same.
  std::atomic<int> remaining{kSockets * kReceives};
  std::vector<std::vector<int>> seen(kWaiters * kSockets);
  std::vector<DWORD> bytes_of(kSockets * kReceives);
  std::vector<HANDLE> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.push_back(StartThread([&, w] {
      while (remaining.load() > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED o = nullptr;
        if (!GetQueuedCompletionStatus(port_, &bytes, &key, &o, INFINITE) && o == nullptr) break;
        if (o == nullptr) break;  // the end post
        const auto index = static_cast<int>(o - &records[0][0]);
        seen[static_cast<size_t>(w * kSockets + index / kReceives)].push_back(index % kReceives);
        bytes_of[static_cast<size_t>(index)] = bytes;
        if (remaining.fetch_sub(1) == 1) {
          for (int i = 0; i < kWaiters; ++i) PostQueuedCompletionStatus(port_, 0, 0, nullptr);
        }
      }
      return DWORD{0};
    }));
  }
  // Bytes in several writes per socket, so that the receives finish across several polls.
  std::string streams[kSockets];
  for (int s = 0; s < kSockets; ++s) {
    for (int r = 0; r < kReceives; ++r) streams[s] += std::string(3, static_cast<char>('a' + (r + s) % 26));
  }
  for (int part = 0; part < 4; ++part) {
    for (int s = 0; s < kSockets; ++s) {
      const std::string piece = streams[s].substr(part * streams[s].size() / 4, streams[s].size() / 4);
      ASSERT_EQ(static_cast<int>(piece.size()), send(clients[s], piece.data(), static_cast<int>(piece.size()), 0));
    }
  }
  for (HANDLE t : threads) {
    if (WaitForSingleObject(t, kPromptMs) == WAIT_OBJECT_0) continue;
    ADD_FAILURE() << "a waiter did not return";
    remaining.store(0);
    for (int i = 0; i < kWaiters; ++i) PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
  }
  for (HANDLE t : threads) CloseHandle(t);
  ASSERT_EQ(0, remaining.load());
  for (const std::vector<int>& list : seen) {
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]) << "a waiter took a later packet first";
  }
  // The receives took the stream in the order they started.
  for (int s = 0; s < kSockets; ++s) {
    std::string joined;
    for (int r = 0; r < kReceives; ++r) joined.append(buffers[s][r], bytes_of[static_cast<size_t>(s * kReceives + r)]);
    EXPECT_EQ(streams[s], joined) << "socket " << s;
  }
}

}  // namespace
