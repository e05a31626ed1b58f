// A test fixture that closes the sockets it tracks, with a loopback listener and connected pairs.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "tests/support/loopback.h"

namespace kestrum::test {

class TrackedSockets : public ::testing::Test {
 protected:
  void TearDown() override {
    for (SOCKET s : opened_) closesocket(s);
  }
  SOCKET Track(SOCKET s) {
    if (s != INVALID_SOCKET) opened_.push_back(s);
    return s;
  }
  SOCKET Listener() {
    SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in local = Loopback();
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
    EXPECT_EQ(0, listen(s, 16));
    return s;
  }
  // A connected pair over loopback: *client a plain blocking socket, *server its accepted peer.
  void ConnectedPair(SOCKET* client, SOCKET* server) {
    SOCKET listener = Listener();
    sockaddr_in target = LocalName(listener);
    *client = Track(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(0, connect(*client, reinterpret_cast<sockaddr*>(&target), sizeof target));
    *server = Track(accept(listener, nullptr, nullptr));
    ASSERT_NE(INVALID_SOCKET, *server);
  }

  std::vector<SOCKET> opened_;
};

}  // namespace kestrum::test
