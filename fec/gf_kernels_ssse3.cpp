// SSSE3 path: split-nibble products with PSHUFB, 16 bytes per vector.
#include "fec/gf_kernels.h"

#if defined(KESTRUM_GF_X86)
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "fec/gf_tables.h"

namespace kestrum {
namespace gf_ssse3 {

struct Isa {
  using V = __m128i;
  static constexpr int kWidth = 16;
  static constexpr int kMaxOutputs = 4;
  static constexpr int ColumnsFor(int nOut) { return nOut <= 2 ? 2 : 1; }
  static constexpr bool kMasked = false;
  struct Src { V lo, hi; };
  using Entry = const unsigned char*;
  struct Coef { V lo, hi; };

  static Entry MakeEntry(unsigned char c) { return g_gfNibbleTables[c]; }
  static Coef LoadCoef(Entry e) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16))};
  }
  static Src Prepare(V x) {
    const V mask = _mm_set1_epi8(0x0F);
    return {_mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi64(x, 4), mask)};
  }
  static V Mul(const Src& x, const Coef& c) {
    return _mm_xor_si128(_mm_shuffle_epi8(c.lo, x.lo), _mm_shuffle_epi8(c.hi, x.hi));
  }
  static V MulAdd(V a, const Src& x, const Coef& c) { return _mm_xor_si128(a, Mul(x, c)); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Xor3(V a, V b, V c) { return _mm_xor_si128(a, _mm_xor_si128(b, c)); }
  static V Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V LoadPartial(const unsigned char*, int) { return _mm_setzero_si128(); }
  static void StorePartial(unsigned char*, int, V) {}
};

#include "fec/gf_simd.inl"

}  // namespace gf_ssse3

extern const GfKernels g_gfSsse3Kernels = {&gf_ssse3::Mul, &gf_ssse3::AddMul, &gf_ssse3::Linear,
                                           &CauchyRowsScalar};

}  // namespace kestrum

#endif
