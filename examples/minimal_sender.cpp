// The smallest useful sender: it opens a stream, sends a few numbered text messages and closes.
//
//   minimal_sender [--interface ADDR] [--group ADDR] [--port P] [--count N]
//
// Start minimal_receiver first, with the same group and port. By default both stay on loopback
// (127.0.0.1 sends to itself); give a multicast group such as 239.1.2.3 and the address of a
// local interface to reach every receiver on that network.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/reliable_multicast.h"  // RMCreateSender and IReliableMulticastSender
#include "platform/platform.h"          // Sleep(), the same name on Linux and Windows

// Sender and receivers must agree on these four: they size the ring of groups that both sides
// keep for repairs (here 2 s of traffic at 2048 kbit/s).
const float kRateKbps = 2048;             // pacing limit in kbit/s (1 kbit = 1024 bits)
const float kBufferSeconds = 2;           // seconds of traffic the ring holds
const unsigned short kMaxPayload = 1000;  // largest fragment, in bytes
const unsigned short kGroupSize = 16;     // data packets protected together by parity

int main(int argc, char** argv) {
  std::string localInterface = "127.0.0.1";
  std::string group = "127.0.0.1";
  unsigned short port = 8000;  // data goes to port, status to port + 1, requests come to port + 2
  int count = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--interface")) localInterface = argv[i + 1];
    else if (!std::strcmp(argv[i], "--group")) group = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port")) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
  }

  // Every engine object comes from a factory and goes through its Release, never delete.
  IReliableMulticastSender* sender = RMCreateSender();
  if (sender == nullptr) return 1;

  // flushIdleGroups = 1: when we stop sending, the sender completes the last, partly filled
  // group with empty packets so that receivers can repair it. syncMode = 0: a receiver that
  // joins late may start anywhere. redundancy 1.2: 20 % parity after each group.
  if (!sender->Open(localInterface.c_str(), group.c_str(), port, kRateKbps, kBufferSeconds,
                    /*flushIdleGroups=*/1, /*syncMode=*/0, /*redundancy=*/1.2f, kMaxPayload,
                    kGroupSize)) {
    std::fprintf(stderr, "cannot open a sender on %s to %s:%u\n", localInterface.c_str(),
                 group.c_str(), port);
    sender->Release();
    return 1;
  }

  for (int i = 1; i <= count; ++i) {
    const std::string text = "message " + std::to_string(i) + " of " + std::to_string(count);
    // One fragment that is a whole message: first = 1, last = 1. SendFragment copies the bytes
    // into the send queue and returns at once; it waits (here up to 5 s) only when the queue
    // is full. The sync point flag marks where a late receiver could start.
    if (!sender->SendFragment(text.data(), static_cast<unsigned short>(text.size()), 5000,
                              /*first=*/1, /*last=*/1, /*syncPoint=*/1)) {
      std::fprintf(stderr, "send queue stayed full\n");
      break;
    }
    std::printf("queued: %s\n", text.c_str());
  }

  // Close drops whatever is still queued or waiting for repair, so give the stream a moment to
  // go out and receivers a few repair rounds to ask for what they missed.
  Sleep(2000);
  std::printf("sent %lu packets, %.0f bytes\n", sender->GetSentPacketCount(),
              sender->GetSentBytes());
  sender->Close();
  sender->Release();
  return 0;
}
