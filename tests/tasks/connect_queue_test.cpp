// The connect queue: groups spread by load, many connects at once all reported, sockets left
// unselected on every path (before the completion is posted), a stopped queue that releases
// what was pending and posts nothing, and a dead watcher that reports instead of hanging.
#include "tasks/connect_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "tasks/async_socket.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;

namespace {

// Reaches the queue's groups and wake event.
class QueueView : public CConnectQueue {
 public:
  CSocketHeap* Heap() { return m_pSocketHeap; }
};

// A connect record that remembers its socket.
struct ConnectRecord : CIOOverlapped {
  // Braces: in a file that includes platform.h, socket( is Winsock's socket call.
  ConnectRecord(CTask* task, SOCKET s) : CIOOverlapped(task, nullptr), socket{s} {}
  SOCKET socket;
};

bool Selected(SOCKET s) {
  // Winsock refuses to make a socket blocking while it is selected for network events.
  u_long blocking = 0;
  return ioctlsocket(s, FIONBIO, &blocking) != 0;
}

// Counts connects whose socket was already deselected when the handler ran.
class ConnectTask : public IoTask {
 public:
  using IoTask::IoTask;
  void OnIOComplete(CIOOverlapped* overlapped) override {
    if (Selected(static_cast<ConnectRecord*>(overlapped)->socket)) m_selected.fetch_add(1);
    IoTask::OnIOComplete(overlapped);
  }
  std::atomic<int> m_selected{0};
};

class ConnectQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, m_queue.Create(2));
    m_task = new ConnectTask(&m_queue);
  }
  void TearDown() override {
    for (ConnectRecord* r : m_records) r->Release();
    for (SOCKET s : m_sockets) closesocket(s);
    m_task->Shutdown();
    m_task->Release();
    m_queue.Destroy();
  }
  SOCKET Listener(int backlog) {
    SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Loopback();
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
    EXPECT_EQ(0, listen(s, backlog));
    return s;
  }
  // A listener whose accept queue is full: further connects wait for an answer that never comes
  // while it lives.
  SOCKET FullListener() {
    SOCKET listener = Listener(0);
    sockaddr_in target = Name(listener);
    SOCKET filler = Track(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target));
    return listener;
  }
  static sockaddr_in Name(SOCKET s) {
    sockaddr_in name;
    int length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr*>(&name), &length);
    return name;
  }
  SOCKET Track(SOCKET s) {
    m_sockets.push_back(s);
    return s;
  }
  ConnectRecord* Record(SOCKET s) {
    m_records.push_back(new ConnectRecord(m_task, s));
    return m_records.back();
  }
  int Connect(CConnectQueue& queue, SOCKET listener, SOCKET* made) {
    *made = Track(socket(AF_INET, SOCK_STREAM, 0));
    return queue.Connect(*made, Loopback(), ntohs(Name(listener).sin_port), Record(*made));
  }

  CTaskQueue m_queue;
  ConnectTask* m_task = nullptr;
  std::vector<ConnectRecord*> m_records;
  std::vector<SOCKET> m_sockets;
};

TEST_F(ConnectQueueTest, SpreadsOverTheGroupsAndStopReleasesWhatWasPending) {
  SOCKET listener = FullListener();
  const long records_before = CTaskOverlapped::GetTotalCount();
  const long task_count = m_task->AddRef() - 1;
  m_task->Release();
  QueueView queue;
  ASSERT_EQ(1, queue.Start());
  std::vector<SOCKET> pending;
  for (int i = 0; i < CConnectQueue::kGroupCount; ++i) {
    SOCKET s;
    ASSERT_EQ(WSA_IO_PENDING, Connect(queue, listener, &s)) << i;
    pending.push_back(s);
  }
  for (CConnectQueue::CSocketArray* group : queue.Heap()->m_groups) EXPECT_EQ(1u, group->GetCount());
  SOCKET extra;
  ASSERT_EQ(WSA_IO_PENDING, Connect(queue, listener, &extra));
  pending.push_back(extra);
  size_t doubled = 0;
  for (CConnectQueue::CSocketArray* group : queue.Heap()->m_groups) doubled += group->GetCount() == 2 ? 1 : 0;
  EXPECT_EQ(1u, doubled) << "the sixty-fourth joins a group that holds one";

  queue.Stop();
  EXPECT_TRUE(m_task->QuietAfter(0)) << "a stopped queue posts nothing";
  for (SOCKET s : pending) EXPECT_FALSE(Selected(s)) << "left selected onto a closed event";
  for (ConnectRecord* r : m_records) r->Release();
  m_records.clear();
  EXPECT_EQ(records_before, CTaskOverlapped::GetTotalCount()) << "every pending record was released";
  EXPECT_EQ(task_count, m_task->AddRef() - 1) << "and with it its task";
  m_task->Release();
}

TEST_F(ConnectQueueTest, TwoHundredConnectsAtOnceAllCompleteDeselected) {
  SOCKET listener = Listener(512);
  QueueView queue;
  ASSERT_EQ(1, queue.Start());
  constexpr int kConnects = 200;
  for (int i = 0; i < kConnects; ++i) {
    SOCKET s;
    const int result = Connect(queue, listener, &s);
    ASSERT_TRUE(result == 0 || result == WSA_IO_PENDING) << result;
  }
  ASSERT_TRUE(m_task->WaitFor(kConnects)) << m_task->Count() << " of " << kConnects;
  for (int i = 0; i < kConnects; ++i) EXPECT_EQ(0u, m_task->At(static_cast<size_t>(i)).error);
  EXPECT_EQ(0, m_task->m_selected.load()) << "a completion came before its socket was deselected";
  EXPECT_TRUE(m_task->QuietAfter(kConnects));
  queue.Stop();
}

TEST_F(ConnectQueueTest, ConnectThatFailsAtOnceLeavesTheSocketUnselected) {
  SOCKET listener = Listener(8);
  sockaddr_in target = Name(listener);
  SOCKET connected = Track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(0, connect(connected, reinterpret_cast<sockaddr*>(&target), sizeof target));
  CConnectQueue queue;
  ASSERT_EQ(1, queue.Start());
  EXPECT_EQ(WSAEISCONN, queue.Connect(connected, Loopback(), ntohs(target.sin_port), Record(connected)));
  EXPECT_FALSE(Selected(connected));
  EXPECT_TRUE(m_task->QuietAfter(0));
}

TEST_F(ConnectQueueTest, RecordWithoutTaskIsRefused) {
  CConnectQueue queue;
  ASSERT_EQ(1, queue.Start());
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
  ConnectRecord* record = Record(s);
  record->m_pTask = nullptr;  // as after its final release
  EXPECT_EQ(WSAEINVAL, queue.Connect(s, Loopback(), 9, record));
  record->m_pTask = m_task;
}

TEST_F(ConnectQueueTest, DeadWatcherFailsWhatItWatchedAndRefusesNewConnects) {
#if defined(_WIN32)
  // The fault is injected by closing a handle under a pending wait, which Windows leaves
  // undefined; Wine may hand the number out again, and the wait then goes on.
  GTEST_SKIP() << "closing a handle under a pending wait is undefined on Windows";
#endif
  SOCKET listener = FullListener();
  QueueView queue;
  ASSERT_EQ(1, queue.Start());
  SOCKET s;
  ASSERT_EQ(WSA_IO_PENDING, Connect(queue, listener, &s));
  // An event handle closed under the watcher makes its next wait fail.
  CConnectQueue::CSocketArray* victim = nullptr;
  for (CConnectQueue::CSocketArray* group : queue.Heap()->m_groups) {
    if (group->GetCount() == 0) victim = group;
  }
  ASSERT_NE(nullptr, victim);
  CloseHandle(victim->m_hEvent);
  SetEvent(queue.Heap()->m_groups.front()->m_hEvent);  // wakes it; its next wait fails
  const bool reported = m_task->WaitFor(1);
  // Stop must not close the handle again. The watcher copied the handles when it started and
  // has stopped reading them once it reported.
  victim->m_hEvent = nullptr;
  ASSERT_TRUE(reported) << "the pending connect was never reported";
  EXPECT_EQ(static_cast<DWORD>(WSAENETDOWN), m_task->At(0).error);
  SOCKET late;
  EXPECT_EQ(WSAENETDOWN, Connect(queue, listener, &late));
  queue.Stop();
}

}  // namespace
