// Field tables of GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, built once by FECInitialize and only
// read afterwards.
#pragma once

#include <cstdint>

namespace kestrum {

extern unsigned char g_gfExp[510];           // alpha^i, entries 255..509 repeat 0..254
extern int g_gfLog[256];                     // log of v; entry 0 holds 255
extern unsigned char g_gfInverse[256];       // 1/v; entry 0 is 0
extern unsigned char g_gfMulTable[256][256]; // a * b
extern int g_gfInitialized;

// Per constant c, derived tables for the vector paths:
// low/high nibble products (c * n, c * (n << 4)) for byte shuffles, 16 + 16 bytes,
extern unsigned char g_gfNibbleTables[256][32];
// and the 8x8 bit matrix of multiplication by c in the layout of GF2P8AFFINEQB.
extern uint64_t g_gfAffineMatrices[256];

// Cauchy coefficient of parity number p (0..127) for data block d (0..127).
inline unsigned char CauchyCoefficient(int p, int d) {
  return g_gfInverse[(p ^ d ^ 0x80) & 0xFF];
}

}  // namespace kestrum
