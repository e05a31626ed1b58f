// A real sender and receiver for one stream on 127.0.0.1, as the loopback tests make them.
#pragma once

#include "engine/reliable_multicast.h"
#include "engine/statistics.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {

// Made on a free base port, not opened; the receiver reports to `callback` with context 1.
// Whatever CloseAndRelease did not release goes with the pair, also after a failed assertion.
// Used from the test's thread.
class LoopbackPair {
 public:
  explicit LoopbackPair(IReliableMulticastReceiver::ICallback* callback)
      : port(FreeBasePort()), receiver(RMCreateReceiver(callback, 1)), sender(RMCreateSender()) {}
  ~LoopbackPair() { Release(); }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool Made() const { return port != 0 && receiver != nullptr && sender != nullptr; }

  // Closes the sender, then the receiver; reads the receiver's counters, which outlive Close,
  // and releases both. False when the counters could not be read.
  bool CloseAndRelease(RMReceiverStatistics* statistics) {
    sender->Close();
    receiver->Close();
    const bool read = RMGetReceiverStatistics(receiver, statistics) == 1;
    Release();
    return read;
  }

  const unsigned short port;
  IReliableMulticastReceiver* receiver;
  IReliableMulticastSender* sender;

 private:
  void Release() {
    if (receiver != nullptr) receiver->Release();
    if (sender != nullptr) sender->Release();
    receiver = nullptr;
    sender = nullptr;
  }
};

}  // namespace kestrum::rxtest
