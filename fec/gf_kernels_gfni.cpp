// GFNI path with AVX2: GF2P8AFFINEQB with the bit matrix of multiplication by the constant in our
// field (GF2P8MULB is fixed to another polynomial). One byte multiplication per instruction.
// Built with -mavx2 -mgfni (fec/CMakeLists.txt); called only where the processor has both.
#include "fec/gf_kernels.h"

#if defined(KESTRUM_GF_X86)
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "fec/gf_tables.h"

namespace kestrum {
namespace gf_gfni_avx2 {

struct Isa {
  using V = __m256i;
  static constexpr int kWidth = 32;
  static constexpr int kMaxOutputs = 12;
  static constexpr int ColumnsFor(int nOut) { return nOut <= 2 ? 4 : nOut <= 5 ? 2 : 1; }
  static constexpr bool kMasked = false;
  using Src = V;
  using Entry = uint64_t;
  using Coef = V;

  static Entry MakeEntry(unsigned char c) { return g_gfAffineMatrices[c]; }
  static Coef LoadCoef(Entry e) { return _mm256_set1_epi64x(static_cast<long long>(e)); }
  static Src Prepare(V x) { return x; }
  static V Mul(Src x, Coef c) { return _mm256_gf2p8affine_epi64_epi8(x, c, 0); }
  static V MulAdd(V a, Src x, Coef c) { return _mm256_xor_si256(a, Mul(x, c)); }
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

}  // namespace gf_gfni_avx2

extern const GfKernels g_gfGfniAvx2Kernels = {&gf_gfni_avx2::Mul, &gf_gfni_avx2::AddMul,
                                              &gf_gfni_avx2::Linear, &CauchyRowsScalar};

}  // namespace kestrum

#endif
