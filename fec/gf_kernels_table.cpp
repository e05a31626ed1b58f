// The reference path: one lookup in the 64 KiB multiplication table per byte, 8 bytes per pass.
#include "fec/gf_kernels.h"
#include "fec/gf_tables.h"

namespace kestrum {
namespace {

void TableMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  const unsigned char* row = g_gfMulTable[c];
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    dst[i] = row[src[i]];
    dst[i + 1] = row[src[i + 1]];
    dst[i + 2] = row[src[i + 2]];
    dst[i + 3] = row[src[i + 3]];
    dst[i + 4] = row[src[i + 4]];
    dst[i + 5] = row[src[i + 5]];
    dst[i + 6] = row[src[i + 6]];
    dst[i + 7] = row[src[i + 7]];
  }
  for (; i < len; ++i) dst[i] = row[src[i]];
}

void TableAddMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  const unsigned char* row = g_gfMulTable[c];
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    dst[i] ^= row[src[i]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
    dst[i + 4] ^= row[src[i + 4]];
    dst[i + 5] ^= row[src[i + 5]];
    dst[i + 6] ^= row[src[i + 6]];
    dst[i + 7] ^= row[src[i + 7]];
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

// Block by block, as the codec is written down: the first source sets each output, every
// further source is added into each output in turn.
void TableLinear(int len, const unsigned char* const* src, int nSrc, unsigned char* const* dst,
                 int nDst, const unsigned char* coef) {
  for (int j = 0; j < nDst; ++j) TableMul(dst[j], src[0], len, coef[j * nSrc]);
  for (int s = 1; s < nSrc; ++s) {
    for (int j = 0; j < nDst; ++j) TableAddMul(dst[j], src[s], len, coef[j * nSrc + s]);
  }
}

}  // namespace

void CauchyRowsScalar(const unsigned char* labels, int nSrc, const unsigned char* x,
                      const unsigned char* y, int n, unsigned char* rows) {
  // K for every source label, then for every y; the loops over labels are the long ones so
  // that they pipeline. A zero factor is log 0 = 255, which is 0 modulo 255: left out.
  unsigned char all[256];
  for (int s = 0; s < nSrc; ++s) all[s] = labels[s];
  for (int c = 0; c < n; ++c) all[nSrc + c] = y[c];
  const int nAll = nSrc + n;
  unsigned sum[256];
  for (int s = 0; s < nAll; ++s) sum[s] = 0;
  for (int j = 0; j < n; ++j) {
    const unsigned yj = y[j];
    const unsigned xj = x[j];
    // + 255 keeps every term, and so the sum, non-negative.
    for (int s = 0; s < nAll; ++s) {
      sum[s] += static_cast<unsigned>(g_gfLog[all[s] ^ yj] + 255 - g_gfLog[all[s] ^ xj]);
    }
  }
  int logK[256];
  for (int s = 0; s < nAll; ++s) logK[s] = static_cast<int>(sum[s] % 255);
  for (int c = 0; c < n; ++c) {
    const unsigned yc = y[c];
    const int base = 255 + (255 - logK[nSrc + c]) % 255;  // 255..509
    unsigned char* row = rows + c * nSrc;
    // 0..254 plus 255..509 minus a log 0..254: index 1..763.
    for (int s = 0; s < nSrc; ++s) row[s] = g_gfExpWide[logK[s] + base - g_gfLog[labels[s] ^ yc]];
  }
}

extern const GfKernels g_gfTableKernels = {&TableMul, &TableAddMul, &TableLinear,
                                           &CauchyRowsScalar};

}  // namespace kestrum
