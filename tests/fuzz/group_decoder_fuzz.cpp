// Data and parity packets, as any host could send them, into the group decoder: a ring of up to
// 8 groups of k <= 16, packets of any length and header. The decoder must never read or write
// outside its slots, and every payload it hands over is a whole block.
#include <string.h>

#include <vector>

#include "fec/fec_group_decoder.h"
#include "fec/packet_header.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrum::fuzz::FuzzInput;
using kestrum::fuzz::Require;

class CheckingDecoder : public CFECGroupDecoder {
 public:
  unsigned long sum = 0;

 protected:
  void OnPacketData(uint16_t, uint8_t index, const unsigned char* payload) override {
    Require(index < GetK(), "delivered index beyond k");
    // Every byte of the block is read, so that the sanitizer sees a short one.
    for (int i = 0; i < GetBlockSize(); ++i) sum += payload[i];
  }
  void OnPacketLost(uint16_t, uint8_t index) override {
    Require(index < GetK(), "lost index beyond k");
  }
  void OnGroupIncomplete(uint16_t, int missing) override {
    Require(missing > 0 && missing <= GetK(), "incomplete group count out of range");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int k = 1 + in.Byte() % 16;
  const int groups = 1 + in.Byte() % 8;
  const int blockSize = in.Byte() % 64;
  CheckingDecoder decoder;
  if (!decoder.Create(groups, k, blockSize)) return 0;
  std::vector<uint8_t> packet;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    if (op == 0xFF) {
      decoder.AdvanceWindow(in.U16());
      continue;
    }
    if (op == 0xFE) {
      const int missing = decoder.GetMissingCount(in.U16());
      Require(missing >= 0 && missing <= k, "missing count out of range");
      continue;
    }
    // op is the length; the owner passes 11..blockSize + 11 bytes, the decoder checks again.
    size_t taken = 0;
    const uint8_t* bytes = in.Take(op, &taken);
    packet.assign(bytes, bytes + taken);
    decoder.OnPacket(packet.data(), static_cast<int>(packet.size()));
    Require(decoder.GetWindowLength() <= groups, "window longer than the ring");
  }
  return 0;
}
