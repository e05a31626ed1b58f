// AVX2 path: split-nibble products with VPSHUFB, 32 bytes per vector.
#include "fec/gf_kernels.h"

#if defined(KESTRUM_GF_X86)
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "fec/gf_tables.h"

namespace kestrum {
namespace gf_avx2 {

struct Isa {
  using V = __m256i;
  static constexpr int kWidth = 32;
  static constexpr int kMaxOutputs = 8;
  static constexpr int ColumnsFor(int nOut) { return nOut <= 2 ? 2 : 1; }
  static constexpr bool kMasked = false;
  struct Src { V lo, hi; };
  using Entry = const unsigned char*;
  struct Coef { V lo, hi; };

  static Entry MakeEntry(unsigned char c) { return g_gfNibbleTables[c]; }
  static Coef LoadCoef(Entry e) {
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e))),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16)))};
  }
  static Src Prepare(V x) {
    const V mask = _mm256_set1_epi8(0x0F);
    return {_mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)};
  }
  static V Mul(const Src& x, const Coef& c) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(c.lo, x.lo), _mm256_shuffle_epi8(c.hi, x.hi));
  }
  static V MulAdd(V a, const Src& x, const Coef& c) { return _mm256_xor_si256(a, Mul(x, c)); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Xor3(V a, V b, V c) { return _mm256_xor_si256(a, _mm256_xor_si256(b, c)); }
  static V Load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V LoadPartial(const unsigned char*, int) { return _mm256_setzero_si256(); }
  static void StorePartial(unsigned char*, int, V) {}
};

#include "fec/gf_simd.inl"

}  // namespace gf_avx2

extern const GfKernels g_gfAvx2Kernels = {&gf_avx2::Mul, &gf_avx2::AddMul, &gf_avx2::Linear,
                                          &CauchyRowsScalar};

}  // namespace kestrum

#endif
