// GFNI path with AVX-512: as the AVX2 one (gf_kernels_gfni.cpp), 64 bytes a step with masked
// tails, and the Cauchy rows in vectors. Built with -mavx512f -mavx512bw -mgfni
// (fec/CMakeLists.txt); called only where the processor has all three.
#include "fec/gf_kernels.h"

#if defined(KESTRUM_GF_X86)
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "fec/gf_tables.h"

namespace kestrum {
namespace gf_gfni_avx512 {

// A bit matrix in every 64-bit lane, held in a register. clang (14 and 16 checked) encodes the
// displacement of a broadcast memory operand of VGF2P8AFFINEQB unscaled where the processor
// scales it by 8, so a matrix it folds into the instruction as "disp(base){1to8}" is read from
// the wrong address; the empty asm keeps the broadcast a separate instruction.
inline __m512i BroadcastMatrix(uint64_t matrix) {
  __m512i v = _mm512_set1_epi64(static_cast<long long>(matrix));
#if defined(__clang__)
  __asm__("" : "+v"(v));
#endif
  return v;
}

struct Isa {
  using V = __m512i;
  static constexpr int kWidth = 64;
  static constexpr int kMaxOutputs = 8;
  static constexpr int ColumnsFor(int nOut) { return nOut <= 2 ? 4 : nOut <= 8 ? 2 : 1; }
  static constexpr bool kMasked = true;
  using Src = V;
  using Entry = uint64_t;
  using Coef = V;

  static Entry MakeEntry(unsigned char c) { return g_gfAffineMatrices[c]; }
  static Coef LoadCoef(Entry e) { return BroadcastMatrix(e); }
  static Src Prepare(V x) { return x; }
  static V Mul(Src x, Coef c) { return _mm512_gf2p8affine_epi64_epi8(x, c, 0); }
  static V MulAdd(V a, Src x, Coef c) { return _mm512_xor_si512(a, Mul(x, c)); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  static V Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static void Store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  static __mmask64 TailMask(int n) { return static_cast<__mmask64>((1ULL << n) - 1); }
  static V LoadPartial(const unsigned char* p, int n) { return _mm512_maskz_loadu_epi8(TailMask(n), p); }
  static void StorePartial(unsigned char* p, int n, V v) { _mm512_mask_storeu_epi8(p, TailMask(n), v); }
};

#include "fec/gf_simd.inl"

// cauchyRows with the labels in 64-byte vectors. The products and quotients are taken in the
// field of GF2P8MULB and GF2P8AFFINEINVQB, reached through an isomorphism (one affine step each
// way), so that each label costs a few vector instructions instead of 2n table lookups.
static void CauchyRows(const unsigned char* labels, int nSrc, const unsigned char* x,
                       const unsigned char* y, int n, unsigned char* rows) {
  const V toAes = BroadcastMatrix(g_gfToAesMatrix);
  const V fromAes = BroadcastMatrix(g_gfFromAesMatrix);
  const V identity = BroadcastMatrix(0x0102040810204080ULL);
  const V one = _mm512_set1_epi8(1);

  // Lanes: the source labels, then the y labels; at most 256, so four vectors.
  alignas(64) unsigned char all[256];
  const int nAll = nSrc + n;
  memcpy(all, labels, nSrc);
  memcpy(all + nSrc, y, n);
  const int nVec = (nAll + 63) / 64;
  memset(all + nAll, 0, nVec * 64 - nAll);

  V z[4], a[4], b[4];
  for (int v = 0; v < nVec; ++v) {
    z[v] = _mm512_gf2p8affine_epi64_epi8(_mm512_load_si512(all + 64 * v), toAes, 0);
    a[v] = one;
    b[v] = one;
  }
  // A(z) = prod (z + y_j), B(z) = prod (z + x_j), a zero factor counted as 1.
  for (int j = 0; j < n; ++j) {
    const V yj = _mm512_set1_epi8(static_cast<char>(g_gfToAes[y[j]]));
    const V xj = _mm512_set1_epi8(static_cast<char>(g_gfToAes[x[j]]));
    for (int v = 0; v < nVec; ++v) {
      a[v] = _mm512_gf2p8mul_epi8(a[v], _mm512_max_epu8(_mm512_xor_si512(z[v], yj), one));
      b[v] = _mm512_gf2p8mul_epi8(b[v], _mm512_max_epu8(_mm512_xor_si512(z[v], xj), one));
    }
  }
  // R(z) = A(z) / B(z) = exp(K(z)).
  alignas(64) unsigned char ratio[256];
  V r[4];
  for (int v = 0; v < nVec; ++v) {
    r[v] = _mm512_gf2p8mul_epi8(a[v], _mm512_gf2p8affineinv_epi64_epi8(b[v], identity, 0));
    _mm512_store_si512(ratio + 64 * v, r[v]);
  }
  // Row c: R(z) / (R(y_c) (z + y_c)), back in our field.
  const int nSrcVec = (nSrc + 63) / 64;
  for (int c = 0; c < n; ++c) {
    const V yc = _mm512_set1_epi8(static_cast<char>(g_gfToAes[y[c]]));
    const V ryc = _mm512_set1_epi8(static_cast<char>(ratio[nSrc + c]));
    unsigned char* row = rows + c * nSrc;
    for (int v = 0; v < nSrcVec; ++v) {
      const V denominator = _mm512_gf2p8mul_epi8(ryc, _mm512_xor_si512(z[v], yc));
      const V w = _mm512_gf2p8mul_epi8(r[v], _mm512_gf2p8affineinv_epi64_epi8(denominator, identity, 0));
      const int left = nSrc - 64 * v;
      const __mmask64 mask = left >= 64 ? static_cast<__mmask64>(~0ULL) : Isa::TailMask(left);
      _mm512_mask_storeu_epi8(row + 64 * v, mask, _mm512_gf2p8affine_epi64_epi8(w, fromAes, 0));
    }
  }
}

}  // namespace gf_gfni_avx512

extern const GfKernels g_gfGfniAvx512Kernels = {
    &gf_gfni_avx512::Mul, &gf_gfni_avx512::AddMul, &gf_gfni_avx512::Linear,
    &gf_gfni_avx512::CauchyRows};

}  // namespace kestrum

#endif
