// Field tables of GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, built once by FECInitialize and only
// read afterwards.
#pragma once

#include <cstdint>

namespace kestrum {

extern unsigned char g_gfExp[510];           // alpha^i, entries 255..509 repeat 0..254
extern int g_gfLog[256];                     // log of v; entry 0 holds 255
extern unsigned char g_gfInverse[256];       // 1/v; entry 0 is 0
extern unsigned char g_gfMulTable[256][256]; // a * b

// Per constant c, derived tables for the vector paths:
// low/high nibble products (c * n, c * (n << 4)) for byte shuffles, 16 + 16 bytes,
extern unsigned char g_gfNibbleTables[256][32];
// and the 8x8 bit matrix of multiplication by c in the layout of GF2P8AFFINEQB.
extern uint64_t g_gfAffineMatrices[256];

// alpha^i for i = 0..764, so that a sum of three logarithms indexes it without reduction.
extern unsigned char g_gfExpWide[765];
// An isomorphism onto the field of x^8 + x^4 + x^3 + x + 1 (where GF2P8MULB and GF2P8AFFINEINVQB
// work): as a table, and both ways as GF2P8AFFINEQB matrices.
extern unsigned char g_gfToAes[256];
extern uint64_t g_gfToAesMatrix;
extern uint64_t g_gfFromAesMatrix;

// Cauchy coefficient of parity number p (0..127) for data block d (0..127).
inline unsigned char CauchyCoefficient(int p, int d) {
  return g_gfInverse[(p ^ d ^ 0x80) & 0xFF];
}

}  // namespace kestrum
