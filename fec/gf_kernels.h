// Interchangeable implementations of the codec's byte-block arithmetic: the 64 KiB table path
// (the reference) and vector paths for x86 processors. One is chosen when the tables are built;
// all give identical bytes.
#pragma once

#include <cstdint>

namespace kestrum {

// The arithmetic paths; their order of preference, kernels, processor tests and names are the
// rows of one table, g_gfPaths (gf_paths.cpp).
enum class GfPath : int {
  kTable = 0,
  kSsse3,
  kAvx2,
  kAvx512,     // AVX-512BW byte shuffles
  kGfniAvx2,   // GF2P8AFFINEQB on 256-bit vectors
  kGfniAvx512, // GF2P8AFFINEQB on 512-bit vectors
  kCount
};

// Most outputs one call of `linear` accepts; callers split larger sets.
constexpr int kGfMaxLinearOutputs = 16;

struct GfKernels {
  // dst[i] = c * src[i]; dst may equal src.
  void (*mul)(unsigned char* dst, const unsigned char* src, int len, unsigned char c);
  // dst[i] ^= c * src[i].
  void (*addMul)(unsigned char* dst, const unsigned char* src, int len, unsigned char c);
  // For j < nDst (<= kGfMaxLinearOutputs): dst[j] = sum over s < nSrc (1..128) of
  // coef[j * nSrc + s] * src[s], len bytes. Outputs must not overlap the sources.
  void (*linear)(int len, const unsigned char* const* src, int nSrc, unsigned char* const* dst,
                 int nDst, const unsigned char* coef);
  // The decoding rows of a Cauchy system: n unknowns labelled y (missing data numbers), n
  // equations labelled x (128 + parity numbers), nSrc known blocks labelled `labels` (received
  // data numbers and the x). rows[c * nSrc + s] = coefficient of source s in unknown c:
  // exp(K(z_s) - K(y_c) - log(z_s + y_c)), K(z) = log prod_j (z + y_j) - log prod_j (z + x_j),
  // terms with a zero factor left out. Labels within x, within y, and y against the sources
  // must be distinct. n <= nSrc <= 128.
  void (*cauchyRows)(const unsigned char* labels, int nSrc, const unsigned char* x,
                     const unsigned char* y, int n, unsigned char* rows);
};

// The reference path: the 64 KiB table, which every other path matches bit for bit.
extern const GfKernels g_gfTableKernels;

// The portable form of cauchyRows, with logarithms.
void CauchyRowsScalar(const unsigned char* labels, int nSrc, const unsigned char* x,
                      const unsigned char* y, int n, unsigned char* rows);

// One path: its kernels (null where this build cannot target its instructions) and whether
// this processor has them.
struct GfPathRow {
  GfPath path;
  const char* name;
  const GfKernels* kernels;
  bool (*processorHasIt)();
};

// Every path once, fastest first: the dispatcher takes the first row that this build and this
// processor can run. The table path, last, always runs.
extern const GfPathRow g_gfPaths[static_cast<int>(GfPath::kCount)];

// The path in use (the table path until FECInitialize has run).
extern const GfKernels* g_gfActiveKernels;
inline const GfKernels& GfActiveKernels() { return *g_gfActiveKernels; }
GfPath GfActivePath();

// Paths this processor (and build) can run.
bool GfPathSupported(GfPath path);
// The fastest supported path, as chosen at start-up.
GfPath GfBestPath();
// Test and benchmark hook: runs every later codec call on `path`; false if unsupported.
bool GfForcePath(GfPath path);
const char* GfPathName(GfPath path);

// The x86 paths exist only where the compiler can target them.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KESTRUM_GF_X86 1
#endif

}  // namespace kestrum
