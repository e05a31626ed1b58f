// CAsyncUDPSocket across two hosts of a private network: a joined group's datagram completes a
// pending receive with the sender's address; after leaving, the group is heard no more.
#include <gtest/gtest.h>

#include <cstring>

#include "tasks/async_socket.h"
#include "tests/netns/netns.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;
using kestrum::netns::Host;
using kestrum::netns::TestNetwork;

namespace {

constexpr unsigned short kPort = 47110;

using AsyncUdpNetns = TaskFixture;

TEST_F(AsyncUdpNetns, JoinedGroupCompletesAReceiveAndLeavingStopsIt) {
  KESTRUM_REQUIRE_NETNS();
  TestNetwork network;
  Host& sender_host = network.AddHost(1);
  Host& receiver_host = network.AddHost(2);
  ASSERT_TRUE(network.Ok()) << network.Error();
  const unsigned long group = inet_addr("239.192.47.11");
  const unsigned long sender_address = inet_addr(sender_host.Address().c_str());
  const unsigned long receiver_address = inet_addr(receiver_host.Address().c_str());

  CAsyncUDPSocket receiver, sender;
  ASSERT_TRUE(receiver_host.Run([&] {
    ASSERT_EQ(0, receiver.Create());
    ASSERT_EQ(0, receiver.Bind(receiver_address, kPort));
    ASSERT_EQ(0, receiver.JoinMulticastGroup(group, receiver_address));
  }));
  ASSERT_TRUE(sender_host.Run([&] {
    ASSERT_EQ(0, sender.Create());
    ASSERT_EQ(0, sender.Bind(sender_address, 0));
    ASSERT_EQ(0, sender.JoinMulticastGroup(group, sender_address));  // sets the sending interface
  }));
  ASSERT_TRUE(m_task->AttachIOHandle(receiver.GetIOHandle()));
  ASSERT_TRUE(m_task->AttachIOHandle(sender.GetIOHandle()));

  char buffer[64] = {};
  WSABUF in{sizeof buffer, buffer};
  sockaddr_in source;
  int source_length = sizeof source;
  ASSERT_EQ(WSA_IO_PENDING, receiver.ReceiveFrom(&in, 1, nullptr, reinterpret_cast<sockaddr*>(&source),
                                                 &source_length, m_record));
  char text[] = "to the group";
  WSABUF out{sizeof text, text};
  CIOOverlapped* send = new CIOOverlapped(m_task, nullptr);
  ASSERT_TRUE(sender_host.Run([&] {
    const int sent = sender.SendTo(&out, 1, nullptr, group, kPort, send);
    EXPECT_TRUE(sent == 0 || sent == WSA_IO_PENDING) << sent;
  }));
  ASSERT_TRUE(m_task->WaitFor(2));
  send->Release();
  const Completion c = m_task->At(0).record == m_record ? m_task->At(0) : m_task->At(1);
  EXPECT_EQ(m_record, c.record);
  EXPECT_EQ(0u, c.error);
  EXPECT_EQ(sizeof text, c.bytes);
  EXPECT_STREQ(text, buffer);
  EXPECT_EQ(sender_address, source.sin_addr.s_addr);

  ASSERT_EQ(0, receiver.LeaveMulticastGroup());
  source_length = sizeof source;
  ASSERT_EQ(WSA_IO_PENDING, receiver.ReceiveFrom(&in, 1, nullptr, reinterpret_cast<sockaddr*>(&source),
                                                 &source_length, m_record));
  CIOOverlapped* again = new CIOOverlapped(m_task, nullptr);
  ASSERT_TRUE(sender_host.Run([&] { sender.SendTo(&out, 1, nullptr, group, kPort, again); }));
  again->Release();
  ASSERT_TRUE(m_task->WaitFor(3)) << "the send completes";
  EXPECT_EQ(again, m_task->At(2).record);
  EXPECT_TRUE(m_task->QuietAfter(3)) << "a group left is not heard";
  ASSERT_TRUE(receiver_host.Run([&] { receiver.Destroy(); }));
  ASSERT_TRUE(sender_host.Run([&] { sender.Destroy(); }));
}

}  // namespace
