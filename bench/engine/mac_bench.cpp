// The cost of one datagram's tag: the MAC call over the parts an authenticated stream covers
// (destination port, a 1400-byte datagram, the 64-bit counter), as the engine calls it per packet.
//
//   mac_bench [--tags=2000000]
//
// Prints ns per tag and, as an anchor from the same run, ns per copy of the same datagram.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "platform/crypto.h"

namespace {

constexpr size_t kDatagram = 1400;
volatile unsigned g_nSink = 0;  // keeps the loops from being optimised away

double NanosecondsPer(long count, const std::chrono::steady_clock::time_point& start) {
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  long tags = 2000000;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--tags=", 7) == 0) tags = atol(argv[i] + 7);
  }
  std::vector<unsigned char> key(32, 0x5a);
  std::vector<unsigned char> datagram(kDatagram), copy(kDatagram);
  for (size_t i = 0; i < kDatagram; ++i) datagram[i] = static_cast<unsigned char>(i * 7);
  _MAC_KEY* mac = CreateMacKey(key.data(), key.size());
  if (mac == nullptr) {
    fprintf(stderr, "no MAC key\n");
    return 1;
  }
  unsigned char port[2] = {0x79, 0x18};
  uint64_t counter = 0;
  uint8_t tag[16];

  // Anchor: copying the datagram once, the least any per-packet work costs.
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < tags; ++i) {
    datagram[0] = static_cast<unsigned char>(i);
    memcpy(copy.data(), datagram.data(), kDatagram);
    g_nSink += copy[kDatagram - 1 - (i & 7)];
  }
  const double copyNs = NanosecondsPer(tags, start);

  start = std::chrono::steady_clock::now();
  for (long i = 0; i < tags; ++i) {
    ++counter;
    const _MAC_PART parts[3] = {{port, sizeof port}, {datagram.data(), kDatagram}, {&counter, sizeof counter}};
    if (!ComputeMac(mac, parts, 3, tag, sizeof tag)) {
      fprintf(stderr, "MAC failed\n");
      return 1;
    }
    g_nSink += tag[0];
  }
  const double macNs = NanosecondsPer(tags, start);
  DestroyMacKey(mac);

  printf("tag of a %zu-byte datagram: %.0f ns (%.1f MB/s)\n", kDatagram, macNs, kDatagram * 1e3 / macNs);
  printf("anchor, copy of the datagram: %.0f ns\n", copyNs);
  printf("tag / copy: %.1fx\n", macNs / copyNs);
  return 0;
}
