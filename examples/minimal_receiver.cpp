// The smallest useful receiver: it prints each message of a stream until it has a given count.
//
//   minimal_receiver [--interface ADDR] [--group ADDR] [--port P] [--count N] [--seconds S]
//
// Run it before minimal_sender, with the same group and port. It exits with 0 once N messages
// have arrived, 1 when S seconds pass first (default 30).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/reliable_multicast.h"  // RMCreateReceiver and IReliableMulticastReceiver
#include "platform/platform.h"          // events and waits: CreateEvent, WaitForSingleObject

// Must be the sender's values (see minimal_sender.cpp).
const float kRateKbps = 2048;
const float kBufferSeconds = 2;
const unsigned short kMaxPayload = 1000;
const unsigned short kGroupSize = 16;

// The receiver calls us back on its own thread, one call at a time. The data is ours only
// during the call: copy what you keep. Never Close or Release the receiver from here.
class Printer : public IReliableMulticastReceiver::ICallback {
 public:
  Printer(int wanted, HANDLE done) : m_wanted(wanted), m_done(done) {}

  void OnStreamStart(unsigned long streamId, unsigned long) override {
    std::printf("stream %08lx started\n", streamId);
  }
  void OnData(const void* data, unsigned short length, unsigned long, int, int) override {
    std::printf("received: %.*s\n", static_cast<int>(length), static_cast<const char*>(data));
    std::fflush(stdout);
    if (++m_received == m_wanted) SetEvent(m_done);  // wakes main()
  }
  void OnDataLost(unsigned short groupId, unsigned char index, unsigned long) override {
    // Reported in place of the data: the packet could not be repaired in time.
    std::printf("lost packet %u of group %u\n", index, groupId);
  }

 private:
  int m_wanted;
  int m_received = 0;
  HANDLE m_done;
};

int main(int argc, char** argv) {
  std::string localInterface = "127.0.0.1";
  std::string group = "127.0.0.1";
  unsigned short port = 8000;
  int count = 10;
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--interface")) localInterface = argv[i + 1];
    else if (!std::strcmp(argv[i], "--group")) group = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port")) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }

  // A manual-reset event, not yet signalled.
  HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  Printer printer(count, done);
  IReliableMulticastReceiver* receiver = RMCreateReceiver(&printer, /*context=*/0);
  if (done == nullptr || receiver == nullptr) return 1;

  // localInterface is where the receiver's sockets are bound and, for a group, the interface
  // that joins it.
  if (!receiver->Open(localInterface.c_str(), group.c_str(), port, kRateKbps, kBufferSeconds,
                      kMaxPayload, kGroupSize)) {
    std::fprintf(stderr, "cannot open a receiver on %s for %s:%u\n", localInterface.c_str(),
                 group.c_str(), port);
    receiver->Release();
    CloseHandle(done);
    return 1;
  }
  std::printf("listening on %s for %s:%u\n", localInterface.c_str(), group.c_str(), port);
  std::fflush(stdout);

  const bool complete = WaitForSingleObject(done, seconds * 1000u) == WAIT_OBJECT_0;
  if (!complete) std::printf("gave up after %d seconds\n", seconds);

  // Release closes the receiver (its thread ends here) and frees it; the callback object must
  // live until then.
  receiver->Release();
  CloseHandle(done);
  return complete ? 0 : 1;
}
