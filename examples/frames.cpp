// Frames through the assembler: messages larger than one packet, in one process on loopback.
//
//   frames [--port P]
//
// SendFrame cuts each message into fragments of at most maxPayload bytes; on the receiving side
// a frame assembler sits between the receiver and us and joins the fragments again, so we see
// whole frames. Exits with 0 when every frame came back intact.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/reliable_multicast.h"
#include "platform/platform.h"

const float kRateKbps = 8192;
const float kBufferSeconds = 2;
const unsigned short kMaxPayload = 1000;
const unsigned short kGroupSize = 16;
const unsigned long kMaxFrame = 64 * 1024;  // the assembler's buffer: the largest frame we accept
const unsigned long kFrameSizes[] = {1, 999, 1000, 1001, 2500, 40000};
const int kFrames = sizeof kFrameSizes / sizeof kFrameSizes[0];

// Frame n is n + 1 repeated, so that the receiving side can check every byte.
std::vector<unsigned char> MakeFrame(int n) {
  return std::vector<unsigned char>(kFrameSizes[n], static_cast<unsigned char>(n + 1));
}

// Called on the receiver's thread with whole frames, in the sender's order.
class FrameChecker : public IFrameAssembler::ICallback {
 public:
  explicit FrameChecker(HANDLE done) : m_done(done) {}

  void OnStreamStart(unsigned long streamId, unsigned long) override {
    std::printf("stream %08lx started\n", streamId);
  }
  void OnFrame(const void* frame, unsigned long length, unsigned long) override {
    const bool intact = m_next < kFrames && MakeFrame(m_next).size() == length &&
                        std::memcmp(MakeFrame(m_next).data(), frame, length) == 0;
    std::printf("frame %d: %lu bytes, %s\n", m_next + 1, length, intact ? "intact" : "WRONG");
    if (!intact) m_ok = false;
    if (++m_next == kFrames) SetEvent(m_done);
  }
  void OnFrameIncomplete(const void*, unsigned long length, unsigned long) override {
    // The end of a frame was lost: its first bytes are handed over for what they are worth.
    std::printf("incomplete frame of %lu bytes\n", length);
    m_ok = false;
  }
  bool Ok() const { return m_ok; }

 private:
  HANDLE m_done;
  int m_next = 0;
  bool m_ok = true;
};

int main(int argc, char** argv) {
  unsigned short port = 8000;
  if (argc == 3 && !std::strcmp(argv[1], "--port"))
    port = static_cast<unsigned short>(std::atoi(argv[2]));

  HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  FrameChecker checker(done);
  // The assembler comes first: the receiver is created with the assembler's callback.
  IFrameAssembler* assembler = RMCreateFrameAssembler(kMaxFrame, &checker, 0);
  IReliableMulticastReceiver* receiver =
      assembler ? RMCreateReceiver(assembler->GetCallback(), 0) : nullptr;
  IReliableMulticastSender* sender = RMCreateSender();
  if (done == nullptr || receiver == nullptr || sender == nullptr) return 1;

  // The receiver opens before the sender so that it hears the stream from its first packet.
  bool ok = receiver->Open("127.0.0.1", "127.0.0.1", port, kRateKbps, kBufferSeconds,
                           kMaxPayload, kGroupSize) &&
            sender->Open("127.0.0.1", "127.0.0.1", port, kRateKbps, kBufferSeconds, 1, 0, 1.2f,
                         kMaxPayload, kGroupSize);
  if (!ok) std::fprintf(stderr, "cannot open on 127.0.0.1 port %u\n", port);

  for (int n = 0; ok && n < kFrames; ++n) {
    const std::vector<unsigned char> frame = MakeFrame(n);
    // Queues ceil(size / kMaxPayload) fragments; waits up to 5 s for room in the send queue.
    ok = sender->SendFrame(frame.data(), static_cast<unsigned long>(frame.size()), 5000, 1) != 0;
  }
  if (ok && WaitForSingleObject(done, 30000) != WAIT_OBJECT_0) {
    std::printf("not every frame arrived\n");
    ok = false;
  }

  // Order of release: sender, then the receiver, then the assembler whose callback it uses.
  sender->Release();
  receiver->Release();
  assembler->Release();
  CloseHandle(done);
  ok = ok && checker.Ok();
  std::printf("%s\n", ok ? "all frames intact" : "FAILED");
  return ok ? 0 : 1;
}
