// Field tables, the choice of arithmetic path, and the codec built on them.
#include "fec/fec_codec.h"

#include <cstring>

#include "fec/gf_kernels.h"
#include "fec/gf_tables.h"

namespace kestrum {

unsigned char g_gfExp[510];
int g_gfLog[256];
unsigned char g_gfInverse[256];
unsigned char g_gfMulTable[256][256];
alignas(64) unsigned char g_gfNibbleTables[256][32];
uint64_t g_gfAffineMatrices[256];

unsigned char g_gfExpWide[765];
unsigned char g_gfToAes[256];
uint64_t g_gfToAesMatrix;
uint64_t g_gfFromAesMatrix;

namespace {

// Primitive polynomials by field width, coefficient of x^0 first; only width 8 is used.
const char* const kPrimitivePolynomials[17] = {
    nullptr,           nullptr,          "111",            "1101",
    "11001",           "101001",         "1100001",        "10010001",
    "101110001",       "1000100001",     "10010000001",    "101000000001",
    "1100101000001",   "11011000000001", "110000100010001", "1100000000000001",
    "11010000000010001"};

constexpr int kFieldWidth = 8;
constexpr int kFieldSize = 255;  // 2^8 - 1

int Reduce(int x) {
  while (x >= kFieldSize) {
    x -= kFieldSize;
    x = (x >> kFieldWidth) + (x & kFieldSize);
  }
  return x;
}

// The GF2P8AFFINEQB matrix of a linear map given by the images of 1, 2, 4, ..., 128: the row
// for result bit i sits in byte 7 - i, and its bit j says whether input bit j feeds it.
uint64_t AffineMatrix(const unsigned char* imageOfBit) {
  uint64_t matrix = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned row = 0;
    for (int j = 0; j < 8; ++j) row |= ((imageOfBit[j] >> i) & 1u) << j;
    matrix |= static_cast<uint64_t>(row) << (8 * (7 - i));
  }
  return matrix;
}

// Product in the field of x^8 + x^4 + x^3 + x + 1, the one GF2P8MULB and GF2P8AFFINEINVQB use.
unsigned AesMul(unsigned a, unsigned b) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i, a <<= 1) {
    if (a & 0x100) a ^= 0x11B;
    if (b & (1u << i)) r ^= a;
  }
  return r & 0xFF;
}

// An isomorphism from our field onto that one: x goes to a root beta of our polynomial there,
// so x^j goes to beta^j and products are kept.
void BuildAesMap() {
  for (unsigned beta = 2; beta < 256; ++beta) {
    unsigned power[9];
    power[0] = 1;
    for (int j = 1; j <= 8; ++j) power[j] = AesMul(power[j - 1], beta);
    if ((power[8] ^ power[4] ^ power[3] ^ power[2] ^ power[0]) != 0) continue;
    unsigned char imageOfBit[8];
    unsigned char preimageOfBit[8] = {};  // each is set below: the map is onto
    for (int j = 0; j < 8; ++j) imageOfBit[j] = static_cast<unsigned char>(power[j]);
    for (unsigned v = 0; v < 256; ++v) {
      unsigned image = 0;
      for (int j = 0; j < 8; ++j) {
        if (v & (1u << j)) image ^= power[j];
      }
      g_gfToAes[v] = static_cast<unsigned char>(image);
      for (int j = 0; j < 8; ++j) {
        if (image == (1u << j)) preimageOfBit[j] = static_cast<unsigned char>(v);
      }
    }
    g_gfToAesMatrix = AffineMatrix(imageOfBit);
    g_gfFromAesMatrix = AffineMatrix(preimageOfBit);
    return;
  }
}

void BuildTables() {
  const char* poly = kPrimitivePolynomials[kFieldWidth];
  unsigned mask = 1;
  g_gfExp[kFieldWidth] = 0;
  for (int i = 0; i < kFieldWidth; ++i, mask <<= 1) {
    g_gfExp[i] = static_cast<unsigned char>(mask);
    g_gfLog[mask] = i;
    if (poly[i] == '1') g_gfExp[kFieldWidth] ^= static_cast<unsigned char>(mask);
  }
  g_gfLog[g_gfExp[kFieldWidth]] = kFieldWidth;
  for (int i = kFieldWidth + 1; i < kFieldSize; ++i) {
    const unsigned prev = g_gfExp[i - 1];
    g_gfExp[i] = static_cast<unsigned char>(prev >= 0x80 ? (g_gfExp[kFieldWidth] ^ ((prev << 1) & 0xFF))
                                                       : prev << 1);
    g_gfLog[g_gfExp[i]] = i;
  }
  g_gfLog[0] = kFieldSize;
  for (int i = 0; i < kFieldSize; ++i) g_gfExp[i + kFieldSize] = g_gfExp[i];

  g_gfInverse[0] = 0;
  g_gfInverse[1] = 1;
  for (int v = 2; v <= kFieldSize; ++v) g_gfInverse[v] = g_gfExp[kFieldSize - g_gfLog[v]];

  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) g_gfMulTable[a][b] = g_gfExp[Reduce(g_gfLog[a] + g_gfLog[b])];
  }
  for (int j = 0; j < 256; ++j) g_gfMulTable[0][j] = g_gfMulTable[j][0] = 0;

  for (int i = 0; i < 765; ++i) g_gfExpWide[i] = g_gfExp[i % kFieldSize];
  BuildAesMap();

  for (int c = 0; c < 256; ++c) {
    for (int n = 0; n < 16; ++n) {
      g_gfNibbleTables[c][n] = g_gfMulTable[c][n];
      g_gfNibbleTables[c][16 + n] = g_gfMulTable[c][n << 4];
    }
    unsigned char imageOfBit[8];
    for (int j = 0; j < 8; ++j) imageOfBit[j] = g_gfMulTable[c][1u << j];
    const uint64_t matrix = AffineMatrix(imageOfBit);
    g_gfAffineMatrices[c] = matrix;
  }
}

}  // namespace
}  // namespace kestrum

using namespace kestrum;

void FECInitialize() {
  // A function-local static makes the one-time build safe even if two threads race here.
  static const bool built = [] {
    BuildTables();
    GfForcePath(GfBestPath());
    return true;
  }();
  (void)built;
}

void GFAddMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  if (c == 0 || len <= 0) return;
  g_gfActiveKernels->addMul(dst, src, len, c);
}

void GFMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  if (len <= 0) return;
  g_gfActiveKernels->mul(dst, src, len, c);
}

void FECEncode(int len, const unsigned char* const* data, int k, unsigned char* const* out, int n,
               int first) {
  if (k <= 0 || n <= 0 || len <= 0) return;
  const GfKernels& kernels = *g_gfActiveKernels;
  unsigned char coef[kGfMaxLinearOutputs * 128];
  for (int j0 = 0; j0 < n; j0 += kGfMaxLinearOutputs) {
    const int count = n - j0 < kGfMaxLinearOutputs ? n - j0 : kGfMaxLinearOutputs;
    for (int j = 0; j < count; ++j) {
      for (int d = 0; d < k; ++d) coef[j * k + d] = CauchyCoefficient(first + j0 + j, d);
    }
    kernels.linear(len, data, k, out + j0, count, coef);
  }
}

// The missing blocks solve M x = parity - (the received data's share), M[r][c] = 1 / (x_r + y_c)
// with x_r = 128 + parity number r and y_c = missing number c. Because M is a Cauchy matrix the
// solution has a closed form: each missing block is one combination of every received block,
// with the coefficient of a block labelled z (a received data number d, or x_r for parity r)
//   w[c](z) = exp(K(z) - K(y_c) - log(z + y_c)),  K(z) = log prod_c (z + y_c) - log prod_r (z + x_r)
// (from the partial fractions of prod_r (t + x_r) / prod_c (t + y_c); the terms with z equal to
// a label of its own set are log 0 = 255, which is 0 modulo 255). That costs O((k + cnt) cnt)
// table lookups instead of an O(cnt^3) elimination, the solution is the same, and one pass over
// the blocks computes all missing ones; the parity blocks are only read.
int FECDecode(int len, unsigned char* const* data, int k, unsigned char* const* parity,
              const int* parityNums, const int* missing, unsigned short cnt) {
  if (cnt == 0) return 0;
  if (k <= 0 || k > 128 || cnt > k) return -1;
  // A repeated number makes M singular; a number out of range is outside the code.
  bool isMissing[128] = {};
  bool isParity[128] = {};
  for (int i = 0; i < cnt; ++i) {
    const int p = parityNums[i];
    const int m = missing[i];
    if (p < 0 || p > 127 || m < 0 || m >= k || isParity[p] || isMissing[m]) return -1;
    isParity[p] = true;
    isMissing[m] = true;
  }
  if (len <= 0) return 0;

  // Source labels: the received data blocks, then the parity blocks.
  const unsigned char* sources[128];
  unsigned char label[128];
  unsigned char x[128];
  int n = 0;
  for (int d = 0; d < k; ++d) {
    if (!isMissing[d]) {
      label[n] = static_cast<unsigned char>(d);
      sources[n++] = data[d];
    }
  }
  for (int r = 0; r < cnt; ++r) {
    x[r] = static_cast<unsigned char>(parityNums[r] | 0x80);
    label[n] = x[r];
    sources[n++] = parity[r];
  }
  unsigned char y[128];
  for (int c = 0; c < cnt; ++c) y[c] = static_cast<unsigned char>(missing[c]);
  const GfKernels& kernels = *g_gfActiveKernels;
  unsigned char rows[128 * 128];  // row c: coefficients of missing block c over the sources
  kernels.cauchyRows(label, k, x, y, cnt, rows);

  unsigned char* out[128];
  for (int c = 0; c < cnt; ++c) out[c] = data[missing[c]];
  for (int c0 = 0; c0 < cnt; c0 += kGfMaxLinearOutputs) {
    const int count = cnt - c0 < kGfMaxLinearOutputs ? cnt - c0 : kGfMaxLinearOutputs;
    kernels.linear(len, sources, k, out + c0, count, rows + c0 * k);
  }
  return 0;
}

// Gauss-Jordan elimination with full pivoting, in place.
int GFInvertMatrix(unsigned char* matrix, int k) {
  if (k <= 0) return 0;
  if (k > 128) return 1;
  int pivotColumn[128];
  int pivotRow[128];
  int useCount[128];
  unsigned char identity[128];
  memset(pivotColumn, 0, sizeof(pivotColumn));
  memset(pivotRow, 0, sizeof(pivotRow));
  memset(useCount, 0, sizeof(useCount));
  memset(identity, 0, sizeof(identity));

  for (int col = 0; col < k; ++col) {
    int irow = -1;
    int icol = -1;
    if (useCount[col] != 1 && matrix[col * k + col] != 0) {
      irow = col;
      icol = col;
    } else {
      for (int row = 0; row < k && icol < 0; ++row) {
        if (useCount[row] == 1) continue;
        for (int ix = 0; ix < k; ++ix) {
          if (useCount[ix] == 0) {
            if (matrix[row * k + ix] != 0) {
              irow = row;
              icol = ix;
              break;
            }
          } else if (useCount[ix] > 1) {
            return 1;
          }
        }
      }
      if (icol < 0) return 1;
    }
    ++useCount[icol];
    if (irow != icol) {
      for (int ix = 0; ix < k; ++ix) {
        const unsigned char t = matrix[irow * k + ix];
        matrix[irow * k + ix] = matrix[icol * k + ix];
        matrix[icol * k + ix] = t;
      }
    }
    pivotRow[col] = irow;
    pivotColumn[col] = icol;

    unsigned char* row = matrix + icol * k;
    unsigned char c = row[icol];
    if (c == 0) return 1;
    if (c != 1) {
      row[icol] = 1;
      GFMul(row, row, k, g_gfInverse[c]);
    }

    identity[icol] = 1;
    if (memcmp(row, identity, k) != 0) {
      for (int x = 0; x < k; ++x) {
        if (x == icol) continue;
        unsigned char* other = matrix + x * k;
        c = other[icol];
        other[icol] = 0;
        GFAddMul(other, row, k, c);
      }
    }
    identity[icol] = 0;
  }

  for (int col = k - 1; col >= 0; --col) {
    const int a = pivotRow[col];
    const int b = pivotColumn[col];
    if (a < 0 || a >= k || b < 0 || b >= k || a == b) continue;
    for (int row = 0; row < k; ++row) {
      const unsigned char t = matrix[row * k + a];
      matrix[row * k + a] = matrix[row * k + b];
      matrix[row * k + b] = t;
    }
  }
  return 0;
}
