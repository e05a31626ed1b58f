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
                 int nDst, const unsigned char* coef, bool accumulate) {
  for (int j = 0; j < nDst; ++j) {
    if (accumulate) {
      TableAddMul(dst[j], src[0], len, coef[j * nSrc]);
    } else {
      TableMul(dst[j], src[0], len, coef[j * nSrc]);
    }
  }
  for (int s = 1; s < nSrc; ++s) {
    for (int j = 0; j < nDst; ++j) TableAddMul(dst[j], src[s], len, coef[j * nSrc + s]);
  }
}

}  // namespace

const GfKernels g_gfTableKernels = {GfPath::kTable, "table", &TableMul, &TableAddMul,
                                    &TableLinear};

}  // namespace kestrum
