// CTaskQueue::Destroy and the closing of sockets with operations still pending, in either order:
// every record of those operations, and through it its task, is released exactly once.
#include <gtest/gtest.h>

#include "tasks/async_socket.h"
#include "tasks/task_queue.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;

namespace {

constexpr unsigned long kAddressLength = sizeof(sockaddr_in) + 16;

struct AcceptRecord : CIOOverlapped {
  explicit AcceptRecord(CTask* task) : CIOOverlapped(task, nullptr) {}
  char addresses[2 * kAddressLength];
};

SOCKET SocketOf(const CAsyncSocket& s) { return static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(s.GetIOHandle())); }

struct Order {
  const char* name;
  bool destroy_first;
};

class DestroyOrder : public ::testing::TestWithParam<Order> {};

TEST_P(DestroyOrder, EveryPendingRecordIsReleasedOnce) {
  const long records = CTaskOverlapped::GetTotalCount();
  const long tasks = CTask::GetTotalCount();
  {
    CTaskQueue queue;
    ASSERT_EQ(1, queue.Create(2));
    auto* task = new IoTask(&queue);
    CAsyncTCPSocket listener, accepting, connection;

    // A pending accept on a listener of the task.
    ASSERT_EQ(0, listener.Create());
    ASSERT_EQ(0, listener.Bind(Loopback(), 0));
    ASSERT_EQ(0, listener.Listen(4));
    ASSERT_EQ(1, task->AttachIOHandle(listener.GetIOHandle()));
    ASSERT_EQ(0, accepting.Create());
    auto* accept = new AcceptRecord(task);
    ASSERT_EQ(WSA_IO_PENDING, listener.AcceptEx(&accepting, accept->addresses, 0, kAddressLength, kAddressLength,
                                                accept));

    // Two pending receives on a connection of the task, accepted from the same listener.
    sockaddr_in target;
    int length = sizeof target;
    ASSERT_EQ(0, getsockname(SocketOf(listener), reinterpret_cast<sockaddr*>(&target), &length));
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
    ASSERT_TRUE(task->WaitFor(1));
    ASSERT_EQ(0u, task->At(0).error);
    connection.Attach(accepting.Detach());
    ASSERT_EQ(1, task->AttachIOHandle(connection.GetIOHandle()));
    char buffers[2][16];
    CIOOverlapped* receives[2];
    for (int i = 0; i < 2; ++i) {
      receives[i] = new CIOOverlapped(task, nullptr);
      WSABUF buffer{sizeof buffers[i], buffers[i]};
      ASSERT_EQ(WSA_IO_PENDING, connection.Receive(&buffer, 1, nullptr, receives[i]));
    }
    // And a second accept, pending, with a socket of its own.
    ASSERT_EQ(0, accepting.Create());
    ASSERT_EQ(WSA_IO_PENDING, listener.AcceptEx(&accepting, accept->addresses, 0, kAddressLength, kAddressLength,
                                                accept));

    // Only the pending operations hold the records now, and they and the queue the task.
    accept->Release();
    for (CIOOverlapped* record : receives) record->Release();
    task->Release();

    if (GetParam().destroy_first) {
      queue.Destroy();
      listener.Destroy();
      connection.Destroy();
    } else {
      listener.Destroy();
      connection.Destroy();
      queue.Destroy();
    }
    accepting.Destroy();
    closesocket(client);
  }
  EXPECT_EQ(records, CTaskOverlapped::GetTotalCount()) << "records of pending operations leaked";
  EXPECT_EQ(tasks, CTask::GetTotalCount()) << "their task leaked";
}

INSTANTIATE_TEST_SUITE_P(Orders, DestroyOrder,
                         ::testing::Values(Order{"DestroyThenClose", true}, Order{"CloseThenDestroy", false}),
                         [](const ::testing::TestParamInfo<Order>& info) { return info.param.name; });

}  // namespace
