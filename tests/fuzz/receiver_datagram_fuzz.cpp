// Datagrams of the data and status ports, from three sources, into the receiver's per-datagram
// path: the functions its receive thread calls for each datagram. The receiver is opened once on
// 127.0.0.1 (its thread idles: nothing is sent to its ports) with a ring of 16 groups of k = 4;
// each input starts from an unlocked decoder. The clock can be moved on, so that the takeover
// silence and the held packet's lifetime pass. Built with KESTRUM_FUZZ_KEYED the receiver holds
// a key and every datagram meets the trailer check first; an input may have a datagram sealed
// with that key, as its sender would, to get past it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "engine/reliable_multicast_receiver.h"
#include "engine/stream_auth.h"
#include "net/socket_utils.h"
#include "platform/test_hooks.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrum::fuzz::FuzzInput;
using kestrum::fuzz::Require;

constexpr unsigned short kMaxPayload = 64;
constexpr int kK = 4;
const uint8_t kKey[16] = {'f', 'u', 'z', 'z', 'e', 'd', ' ', 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r', '!'};

class Checker : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnData(const void* data, unsigned short length, unsigned long, int, int) override {
    Require(length > 0 && length <= kMaxPayload, "fragment longer than a payload");
    for (unsigned i = 0; i < length; ++i) sum += static_cast<const uint8_t*>(data)[i];
  }
  void OnDataLost(unsigned short, unsigned char index, unsigned long) override {
    Require(index < kK, "lost index beyond k");
  }
  unsigned long sum = 0;
};

// Seals as the stream's sender would; its counter runs on across inputs, so that sealed
// datagrams are never replays of earlier inputs'.
kestrum::CTrailerWriter g_Sealer;
[[maybe_unused]] unsigned short g_wPort = 0;

CReliableMulticastReceiver* OpenReceiver(Checker* checker) {
  Require(CSocketUtils::Initialize() != 0, "sockets");
  CReliableMulticastReceiver* receiver = new CReliableMulticastReceiver();
  receiver->SetCallback(checker, 0);
#if defined(KESTRUM_FUZZ_KEYED)
  Require(receiver->SetKey(kKey, sizeof kKey), "key");
#endif
  // 16 groups x 4 packets x 64 bytes in one second: 32 kbit/s.
  const float rate = 16.0f * kK * kMaxPayload / 128.0f;
  for (unsigned attempt = 0; attempt < 200; ++attempt) {
    const unsigned short port =
        static_cast<unsigned short>(30000 + (getpid() * 7u + attempt * 4u) % 20000u);
    if (receiver->Open("127.0.0.1", "127.0.0.1", port, rate, 1.0f, kMaxPayload, kK)) {
      g_wPort = port;
      return receiver;
    }
  }
  fprintf(stderr, "no free loopback port for the receiver\n");
  abort();
}

Checker g_Checker;
CReliableMulticastReceiver* g_pReceiver = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_pReceiver = OpenReceiver(&g_Checker);
  kestrum::CStreamKey key;
  Require(key.Set(kKey, sizeof kKey) && g_Sealer.Open(key), "sealer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CReliableMulticastReceiver* const receiver = g_pReceiver;
  static const CIpAddress sources[3] = {CIpAddress("127.0.0.1", 41001),
                                        CIpAddress("127.0.0.1", 41002),
                                        CIpAddress("127.0.0.2", 41001)};
  receiver->Reset();
  FuzzInput in(data, size);
  std::vector<uint8_t> datagram;
  while (!in.Empty()) {
    // op: bit 0 status port, bits 1-2 source, bit 3 a second passes first, bit 4 sealed with
    // the key (keyed build), bit 5 a data datagram cut to the receive buffer; then the length.
    const uint8_t op = in.Byte();
    if (op & 8) kestrum::testing::ShiftTickCount(600);
    size_t taken = 0;
    const uint8_t* bytes = in.Take(in.Byte(), &taken);
    datagram.assign(bytes, bytes + taken);
    const bool status = (op & 1) != 0;
#if defined(KESTRUM_FUZZ_KEYED)
    if (op & 16) {
      datagram.resize(taken + kestrum::kTrailerSize);
      const unsigned short port = static_cast<unsigned short>(g_wPort + (status ? 1 : 0));
      Require(g_Sealer.Seal(datagram.data(), taken, port) == datagram.size(), "seal");
    }
#endif
    const CIpAddress& from = sources[(op >> 1 & 3) % 3];
    receiver->ReceiveDatagram(datagram.data(), static_cast<int>(datagram.size()), from, !status,
                              (op & 32) != 0);
    Require(receiver->GetPendingGroupCount() <= receiver->GetGroupCapacity(),
            "window longer than the ring");
  }
  return 0;
}
