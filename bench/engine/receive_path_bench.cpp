// The receiver's cost per datagram without the network: a stream's 1400-byte data packets, made
// beforehand, handed to the receive path in batches of 32 as its receive thread takes them from
// the system, plain and authenticated. The authenticated stream runs with its tags on the receive
// thread alone, with one and two helpers, and with as many as the process's processors allow
// (engine/trailer_verifier.h).
//
//   receive_path_bench [--datagrams=65536] [--passes=5]
//
// Prints ns per datagram (best pass) and each keyed figure's rate as a ratio of the plain one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/reliable_multicast_receiver.h"
#include "engine/stream_auth.h"
#include "engine/wire_format.h"
#include "net/socket_utils.h"

namespace {

constexpr unsigned short kPayload = 1400;
constexpr int kK = 64;
constexpr uint32_t kStream = 0xbe7c;
const unsigned char kKey[32] = {'r', 'e', 'c', 'e', 'i', 'v', 'e', ' ', 'p', 'a', 't', 'h', ' ', 'b', 'e', 'n',
                                'c', 'h', ' ', 'k', 'e', 'y', ' ', '3', '2', ' ', 'b', 'y', 't', 'e', 's', '!'};

class Counter : public IReliableMulticastReceiver::ICallback {
 public:
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnData(const void*, unsigned short length, unsigned long, int, int) override { bytes += length; }
  void OnDataLost(unsigned short, unsigned char, unsigned long) override { ++lost; }
  unsigned long long bytes = 0, lost = 0;
};

struct Stream {
  std::vector<uint8_t> bytes;  // datagram n at n * stride
  size_t stride = 0;
  std::vector<unsigned long> lengths;
};

// Data packets only, in order, each block one whole fragment; the sync group trails by half the
// ring, as a sender's does.
Stream MakeStream(int datagrams, bool keyed, uint16_t port) {
  Stream s;
  s.stride = kestrum::kPacketHeaderSize + kestrum::kFragmentHeaderSize + kPayload + kestrum::kTrailerSize;
  s.bytes.assign(s.stride * static_cast<size_t>(datagrams), 0);
  kestrum::CStreamKey key;
  kestrum::CTrailerWriter writer;
  if (keyed && (!key.Set(kKey, sizeof kKey) || !writer.Open(key))) abort();
  for (int n = 0; n < datagrams; ++n) {
    uint8_t* d = s.bytes.data() + s.stride * static_cast<size_t>(n);
    const uint16_t group = static_cast<uint16_t>(n / kK);
    kestrum::WriteDataHeader(d, kStream, static_cast<uint16_t>(n), group,
                             static_cast<uint16_t>(group > 64 ? group - 64 : 0), static_cast<uint8_t>(n % kK));
    kestrum::WriteLE16(d + kestrum::kPacketHeaderSize,
                       static_cast<uint16_t>(kestrum::MakeFragmentHeader(kPayload, 1, 1) | kestrum::kFragmentFinal));
    for (size_t i = 0; i < kPayload; ++i)
      d[kestrum::kPacketHeaderSize + kestrum::kFragmentHeaderSize + i] = static_cast<uint8_t>(n + i);
    size_t length = kestrum::kPacketHeaderSize + kestrum::kFragmentHeaderSize + kPayload;
    if (keyed) length = writer.Seal(d, length, port);
    s.lengths.push_back(static_cast<unsigned long>(length));
  }
  return s;
}

// One pass over the stream through a receiver opened for it; ns per datagram, or -1.
double Pass(Stream& s, bool keyed, int helpers, unsigned short port, int* helpersRun) {
  Counter counter;
  CReliableMulticastReceiver receiver;
  receiver.SetCallback(&counter, 0);
  if (keyed) receiver.SetKey(kKey, sizeof kKey);
  receiver.SetTagHelpers(helpers);
  // A ring of 50 ms at 10 Gbit/s; its thread idles.
  if (!receiver.Open("127.0.0.1", "127.0.0.1", port, 10000000.0f, 0.05f, kPayload, kK)) return -1;
  *helpersRun = receiver.GetTagHelpers();
  sockaddr_in from = {};
  CIpAddress("127.0.0.1", 41000).GetSockAddr(from);
  const int count = static_cast<int>(s.lengths.size());
  _DATAGRAM batch[CReliableMulticastReceiver::kReceiveBatch] = {};
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count;) {
    const int size = std::min(CReliableMulticastReceiver::kReceiveBatch, count - n);
    for (int i = 0; i < size; ++i, ++n) {
      batch[i].buf = reinterpret_cast<char*>(s.bytes.data() + s.stride * static_cast<size_t>(n));
      batch[i].len = batch[i].bytes = s.lengths[static_cast<size_t>(n)];
      batch[i].address = from;
    }
    receiver.ReceiveBatch(batch, size, true);
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  receiver.Close();
  // Every group but the window's last is complete and delivered.
  if (counter.lost != 0 || counter.bytes < static_cast<unsigned long long>(count - 2 * kK) * kPayload) {
    fprintf(stderr, "the stream was not delivered: %llu bytes, %llu lost\n", counter.bytes, counter.lost);
    return -1;
  }
  return took.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  int datagrams = 65536, passes = 5;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--datagrams=", 12) == 0) datagrams = atoi(argv[i] + 12);
    if (strncmp(argv[i], "--passes=", 9) == 0) passes = atoi(argv[i] + 9);
  }
  if (!CSocketUtils::Initialize()) return 1;
  const unsigned short port = static_cast<unsigned short>(30000 + getpid() % 20000);
  Stream plain = MakeStream(datagrams, false, port);
  Stream keyed = MakeStream(datagrams, true, port);
  struct Run {
    const char* name;
    Stream* stream;
    bool keyed;
    int helpers;  // -1: as the processors allow
    double best;
    int helpersRun;
  } runs[] = {{"plain", &plain, false, 0, 1e30, 0},
              {"keyed, tags on the receive thread", &keyed, true, 0, 1e30, 0},
              {"keyed, one helper", &keyed, true, 1, 1e30, 0},
              {"keyed, two helpers", &keyed, true, 2, 1e30, 0},
              {"keyed, the helpers processors allow", &keyed, true, -1, 1e30, 0}};
  for (int p = 0; p < passes; ++p) {
    for (Run& r : runs) {
      const double ns = Pass(*r.stream, r.keyed, r.helpers, port, &r.helpersRun);
      if (ns < 0) return 1;
      r.best = std::min(r.best, ns);
    }
  }
  for (const Run& r : runs) {
    printf("%-36s %2d helpers  %6.0f ns per datagram  %6.0f Mbit/s of payload", r.name, r.helpersRun, r.best,
           kPayload * 8 / r.best * 1e3);
    if (r.keyed) printf("  / plain: %.2f", runs[0].best / r.best);
    printf("\n");
  }
  return 0;
}
