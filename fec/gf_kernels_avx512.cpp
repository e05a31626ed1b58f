// AVX-512BW path: split-nibble products with VPSHUFB on 64-byte vectors, masked tails.
#include "fec/gf_kernels.h"

#if defined(KESTRUM_GF_X86)
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "fec/gf_tables.h"

namespace kestrum {
namespace gf_avx512 {

struct Isa {
  using V = __m512i;
  static constexpr int kWidth = 64;
  static constexpr int kMaxOutputs = 12;
  static constexpr int ColumnsFor(int nOut) { return nOut <= 2 ? 2 : 1; }
  static constexpr bool kMasked = true;
  struct Src { V lo, hi; };
  using Entry = const unsigned char*;
  struct Coef { V lo, hi; };

  static Entry MakeEntry(unsigned char c) { return g_gfNibbleTables[c]; }
  static Coef LoadCoef(Entry e) {
    // The zero-masked form: the plain one trips a false uninitialized warning in some headers.
    return {_mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e))),
            _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16)))};
  }
  static Src Prepare(V x) {
    const V mask = _mm512_set1_epi8(0x0F);
    return {_mm512_and_si512(x, mask), _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, x, 4), mask)};
  }
  static V Mul(const Src& x, const Coef& c) {
    return _mm512_xor_si512(_mm512_shuffle_epi8(c.lo, x.lo), _mm512_shuffle_epi8(c.hi, x.hi));
  }
  static V MulAdd(V a, const Src& x, const Coef& c) {
    return _mm512_ternarylogic_epi64(a, _mm512_shuffle_epi8(c.lo, x.lo),
                                     _mm512_shuffle_epi8(c.hi, x.hi), 0x96);
  }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  static V Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static void Store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  static __mmask64 TailMask(int n) { return static_cast<__mmask64>((1ULL << n) - 1); }
  static V LoadPartial(const unsigned char* p, int n) { return _mm512_maskz_loadu_epi8(TailMask(n), p); }
  static void StorePartial(unsigned char* p, int n, V v) { _mm512_mask_storeu_epi8(p, TailMask(n), v); }
};

#include "fec/gf_simd.inl"

}  // namespace gf_avx512

extern const GfKernels g_gfAvx512Kernels = {&gf_avx512::Mul, &gf_avx512::AddMul,
                                            &gf_avx512::Linear, &CauchyRowsScalar};

}  // namespace kestrum

#endif
