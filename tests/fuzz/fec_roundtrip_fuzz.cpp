// Honest input: a sender's groups (random k, block lengths and parity count) through random
// erasures into the decoder. What is delivered must be exactly what was sent, in order; what is
// reported lost must be exactly the data packets of groups left with fewer than k packets.
#include <string.h>

#include <vector>

#include "fec/fec_group_decoder.h"
#include "fec/fec_group_encoder.h"
#include "fec/packet_header.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrum::fuzz::FuzzInput;
using kestrum::fuzz::Require;

struct Outcome {
  uint16_t group;
  uint8_t index;
  bool lost;
  std::vector<uint8_t> bytes;
};

class RecordingDecoder : public CFECGroupDecoder {
 public:
  std::vector<Outcome> outcomes;

 protected:
  void OnPacketData(uint16_t group, uint8_t index, const unsigned char* payload) override {
    outcomes.push_back({group, index, false, std::vector<uint8_t>(payload, payload + GetBlockSize())});
  }
  void OnPacketLost(uint16_t group, uint8_t index) override {
    outcomes.push_back({group, index, true, {}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int k = 1 + in.Byte() % 32;
  const int parity = in.Byte() % 9;
  const int blockSize = 1 + in.Byte() % 200;
  const int groups = 1 + in.Byte() % 6;
  const int ring = 8;

  CFECGroupEncoder encoder;
  RecordingDecoder decoder;
  if (!encoder.Create(0x1234, ring, k, blockSize, 0) || !decoder.Create(ring, k, blockSize)) return 0;

  // sent[g][i]: the block of data packet i of group g, zero-padded to the block size.
  std::vector<std::vector<std::vector<uint8_t>>> sent(groups);
  std::vector<int> kept(groups, 0);
  std::vector<std::vector<bool>> dataKept(groups, std::vector<bool>(k, false));
  std::vector<uint8_t> block;
  uint16_t sequence = 0;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < k; ++i) {
      const int length = 1 + in.Byte() % blockSize;
      block.assign(length, 0);
      for (int b = 0; b < length; ++b) block[b] = static_cast<uint8_t>(in.Byte() ^ (g * 31 + i * 7 + b));
      unsigned char* packet = nullptr;
      int packetLength = 0;
      Require(encoder.AddData(block.data(), length, 0, &packet, &packetLength) == 1, "encoder refused");
      kestrum::SetPacketSequence(packet, sequence++);
      block.resize(blockSize, 0);
      sent[g].push_back(block);
      // Each packet is erased when its bit says so.
      if (in.Byte() & 1) continue;
      decoder.OnPacket(packet, packetLength);
      ++kept[g];
      dataKept[g][i] = true;
    }
    for (int p = 0; p < parity; ++p) {
      unsigned char* packet = nullptr;
      int packetLength = 0;
      Require(encoder.GetNextParityPacket(static_cast<uint16_t>(g), &packet, &packetLength) == 1,
              "no parity packet");
      if (in.Byte() & 1) continue;
      decoder.OnPacket(packet, packetLength);
      ++kept[g];
    }
  }
  int received = 0;
  for (int g = 0; g < groups; ++g) received += kept[g];
  // Moving to the last group sent, then a whole ring on, gives up or rebuilds everything still
  // held. (One longer move would skip the groups between without a word, by design: the
  // receiver never makes such a move.)
  if (received > 0) {
    decoder.AdvanceWindow(static_cast<uint16_t>(groups - 1));
    decoder.AdvanceWindow(static_cast<uint16_t>(groups - 1 + ring));
  }

  // Each packet names its own group as where the stream starts: a receiver that missed all of
  // the first groups starts at the first group it heard of and knows nothing of those before.
  int first = 0;
  while (first < groups && kept[first] == 0) ++first;
  std::vector<Outcome> expected;
  for (int g = first; g < groups; ++g) {
    for (int i = 0; i < k; ++i) {
      const bool delivered = dataKept[g][i] || kept[g] >= k;
      expected.push_back({static_cast<uint16_t>(g), static_cast<uint8_t>(i), !delivered,
                          delivered ? sent[g][i] : std::vector<uint8_t>()});
    }
  }
  // Without a single packet the decoder never locked onto the stream: it reports nothing.
  if (received == 0) {
    Require(decoder.outcomes.empty(), "outcomes without a stream");
    return 0;
  }
  // The groups after the last sent one were never filled: their data is reported lost too.
  size_t compared = 0;
  for (const Outcome& o : decoder.outcomes) {
    if (o.group >= groups) {
      Require(o.lost, "data delivered for a group never sent");
      continue;
    }
    Require(compared < expected.size(), "more outcomes than packets");
    const Outcome& e = expected[compared++];
    Require(o.group == e.group && o.index == e.index, "outcome out of order");
    Require(o.lost == e.lost, "delivered or lost wrongly");
    Require(o.bytes == e.bytes, "delivered bytes differ from those sent");
  }
  Require(compared == expected.size(), "a packet neither delivered nor reported lost");
  return 0;
}
