// Helpers shared by the error-correction tests: an independent field multiply, a seeded random
// source and packet builders.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fec/packet_header.h"

namespace fectest {

// Shift-and-add multiplication modulo x^8 + x^4 + x^3 + x^2 + 1, independent of the tables.
inline uint8_t RefMul(uint8_t a, uint8_t b) {
  unsigned r = 0;
  unsigned x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

inline uint8_t RefInverse(uint8_t a) {
  for (int b = 1; b < 256; ++b) {
    if (RefMul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  }
  return 0;
}

// Parity block p of the data blocks by the code's definition, byte by byte.
inline std::vector<uint8_t> RefParity(const std::vector<std::vector<uint8_t>>& data, int p,
                                      size_t len) {
  std::vector<uint8_t> out(len, 0);
  for (size_t d = 0; d < data.size(); ++d) {
    const uint8_t c = RefInverse(static_cast<uint8_t>((128 + p) ^ static_cast<int>(d)));
    for (size_t i = 0; i < len; ++i) out[i] ^= RefMul(c, data[d][i]);
  }
  return out;
}

class Rng {
 public:
  explicit Rng(uint32_t seed) : m_engine(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_engine); }
  uint8_t Byte() { return static_cast<uint8_t>(Int(0, 255)); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_engine) < p; }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = Byte();
    return v;
  }
  std::mt19937& Engine() { return m_engine; }

 private:
  std::mt19937 m_engine;
};

// A data or parity packet: the 11-byte header and the payload.
inline std::vector<uint8_t> MakePacket(uint32_t streamId, uint16_t groupId, uint16_t syncGroupId,
                                       uint8_t index, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(kestrum::kPacketHeaderSize + payload.size());
  kestrum::SetPacketStreamId(p.data(), streamId);
  kestrum::SetPacketSequence(p.data(), 0);
  kestrum::SetPacketGroupId(p.data(), groupId);
  kestrum::SetPacketSyncGroupId(p.data(), syncGroupId);
  kestrum::SetPacketIndex(p.data(), index);
  std::copy(payload.begin(), payload.end(), p.begin() + kestrum::kPacketHeaderSize);
  return p;
}

}  // namespace fectest
