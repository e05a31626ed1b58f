// CNetworkEvent: refusals, the event itself, socket events on loopback, and copies.
#include "net/network_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/net/net_test_support.h"

namespace {

using kestrum::nettest::kReceiveBoundMs;
using kestrum::nettest::LoopbackEndpoint;
using kestrum::nettest::ReceiveDatagrams;
using kestrum::nettest::SendText;
using kestrum::nettest::Texts;
using kestrum::nettest::WinsockTest;

class NetworkEvent : public WinsockTest {};

bool Signalled(const CNetworkEvent& event) {
  return WaitForSingleObject(event.GetHandle(), 0) == WAIT_OBJECT_0;
}

TEST_F(NetworkEvent, EmptyObjectRefusesEverything) {
  LoopbackEndpoint endpoint;
  ASSERT_TRUE(endpoint.Open());
  CNetworkEvent event;
  WSANETWORKEVENTS events = {};
  EXPECT_EQ(event.GetHandle(), nullptr);
  EXPECT_EQ(static_cast<void*>(event), nullptr);
  EXPECT_EQ(0, event.Destroy());
  EXPECT_EQ(0, event.Set());
  EXPECT_EQ(0, event.Reset());
  EXPECT_EQ(0, event.Select(endpoint.socket.GetHandle(), FD_READ));
  EXPECT_EQ(0, event.EnumNetworkEvents(events));
}

TEST_F(NetworkEvent, ManualResetEventFromCreate) {
  CNetworkEvent event;
  ASSERT_EQ(1, event.Create());
  void* const handle = event.GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(0, event.Create()) << "a second event would leak the first";
  EXPECT_EQ(event.GetHandle(), handle);

  EXPECT_FALSE(Signalled(event));
  EXPECT_NE(0, event.Set());
  EXPECT_TRUE(Signalled(event));
  EXPECT_TRUE(Signalled(event)) << "manual reset: stays signalled";
  EXPECT_NE(0, event.Reset());
  EXPECT_FALSE(Signalled(event));

  EXPECT_NE(0, event.Destroy());
  EXPECT_EQ(event.GetHandle(), nullptr);
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED) << "the event was closed";
}

TEST_F(NetworkEvent, TakenOverHandleHasNoSocketUntilSelect) {
  LoopbackEndpoint endpoint;
  ASSERT_TRUE(endpoint.Open());
  WSAEVENT handle = WSACreateEvent();
  ASSERT_NE(handle, WSA_INVALID_EVENT);
  {
    CNetworkEvent event(handle);
    EXPECT_EQ(event.GetHandle(), handle);
    WSANETWORKEVENTS events = {};
    EXPECT_EQ(0, event.EnumNetworkEvents(events));
    // Socket 0 is refused and does not count as selected.
    EXPECT_EQ(0, event.Select(0, FD_READ));
    EXPECT_EQ(0, event.EnumNetworkEvents(events));

    ASSERT_EQ(1, event.Select(endpoint.socket.GetHandle(), FD_READ));
    EXPECT_EQ(1, event.EnumNetworkEvents(events));
    EXPECT_EQ(events.lNetworkEvents, 0);
    // A refused Select keeps the socket selected before.
    EXPECT_EQ(0, event.Select(0, FD_READ));
    EXPECT_EQ(1, event.EnumNetworkEvents(events));
  }
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED) << "the object owned the handle";
}

TEST_F(NetworkEvent, DatagramSignalsReadAndSelectMakesTheSocketNonBlocking) {
  LoopbackEndpoint sender, receiver;
  ASSERT_TRUE(sender.Open());
  ASSERT_TRUE(receiver.Open());
  CNetworkEvent event;
  ASSERT_EQ(1, event.Create());
  ASSERT_EQ(1, event.Select(receiver.socket.GetHandle(), FD_READ));

  char buffer[64];
  unsigned long received = 0;
  CIpAddress from;
  EXPECT_EQ(0, receiver.socket.Receive(buffer, sizeof buffer, received, from));
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(SendText(sender.socket, text, receiver.address));
    ASSERT_EQ(WaitForSingleObject(event.GetHandle(), kReceiveBoundMs), WAIT_OBJECT_0) << text;
    WSANETWORKEVENTS events = {};
    ASSERT_EQ(1, event.EnumNetworkEvents(events));
    EXPECT_EQ(events.lNetworkEvents, FD_READ);
    EXPECT_EQ(events.iErrorCode[FD_READ_BIT], 0);
    EXPECT_FALSE(Signalled(event)) << "enumerating resets the event";
    ASSERT_EQ(1, receiver.socket.Receive(buffer, sizeof buffer, received, from));
    EXPECT_EQ(std::string(buffer, received), text);
    EXPECT_EQ(0, receiver.socket.Receive(buffer, sizeof buffer, received, from));
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
}

TEST_F(NetworkEvent, OneThreadWaitsOnSeveralSockets) {
  LoopbackEndpoint sender, first, second;
  ASSERT_TRUE(sender.Open());
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  CNetworkEvent events[2];
  ASSERT_EQ(1, events[0].Create());
  ASSERT_EQ(1, events[1].Create());
  ASSERT_EQ(1, events[0].Select(first.socket, FD_READ));
  ASSERT_EQ(1, events[1].Select(second.socket, FD_READ));

  ASSERT_TRUE(SendText(sender.socket, "to the second", second.address));
  const HANDLE handles[2] = {events[0].GetHandle(), events[1].GetHandle()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, kReceiveBoundMs), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Texts(ReceiveDatagrams(second.socket, events[1], 1)),
            std::vector<std::string>{"to the second"});
  EXPECT_FALSE(Signalled(events[0]));
}

TEST_F(NetworkEvent, EventClosedWhileSelectedLeavesTheSocketUsable) {
  // The engine may close an event before its socket; datagrams arriving then must be harmless.
  LoopbackEndpoint sender, receiver;
  ASSERT_TRUE(sender.Open());
  ASSERT_TRUE(receiver.Open());
  {
    CNetworkEvent event;
    ASSERT_EQ(1, event.Create());
    ASSERT_EQ(1, event.Select(receiver.socket, FD_READ));
  }
  ASSERT_TRUE(SendText(sender.socket, "late", receiver.address));
  CNetworkEvent replacement;
  ASSERT_EQ(1, replacement.Create());
  ASSERT_EQ(1, replacement.Select(receiver.socket, FD_READ));
  EXPECT_EQ(Texts(ReceiveDatagrams(receiver.socket, replacement, 1)),
            std::vector<std::string>{"late"});
}

TEST_F(NetworkEvent, CopiesShareTheEventAndTheLastHolderClosesIt) {
  LoopbackEndpoint endpoint;
  ASSERT_TRUE(endpoint.Open());
  auto* original = new CNetworkEvent;
  ASSERT_EQ(1, original->Create());
  ASSERT_EQ(1, original->Select(endpoint.socket, FD_READ));
  void* const handle = original->GetHandle();
  {
    CNetworkEvent copy(*original);
    EXPECT_EQ(copy.GetHandle(), handle);
    WSANETWORKEVENTS events = {};
    EXPECT_EQ(1, copy.EnumNetworkEvents(events)) << "the copy has the socket too";
  }
  ASSERT_NE(0, original->Set());
  EXPECT_TRUE(Signalled(*original));

  CNetworkEvent assigned;
  ASSERT_EQ(1, assigned.Create());
  void* const replaced = assigned.GetHandle();
  assigned = *original;
  EXPECT_EQ(WaitForSingleObject(replaced, 0), WAIT_FAILED) << "the old event was let go";
  EXPECT_EQ(assigned.GetHandle(), handle);

  delete original;
  EXPECT_TRUE(Signalled(assigned)) << "still held by the assigned copy";
  EXPECT_NE(0, assigned.Destroy());
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
}

}  // namespace
