// Vector kernels shared by every x86 path, written once against a small policy `Isa`.
// Included inside each path's own namespace and target region (no include guard on purpose).
//
// The including file defines `struct Isa` with:
//   V, kWidth                         vector type and its bytes
//   kMaxOutputs, ColumnsFor(nOut)     outputs held in registers per pass, columns per pass
//   Src, Prepare(V)                   a loaded source, prepared for several multiplications
//   Entry, MakeEntry(c)               a constant as stored for the inner loop
//   Coef, LoadCoef(const Entry&)      a constant ready to multiply
//   Mul(Src, Coef), MulAdd(V acc, Src, Coef), Load, Store, Xor, Xor3(a, b, c)
//   kMasked, LoadPartial, StorePartial  byte-masked access for the last partial vector
//
// The linear kernel makes one pass over the blocks in columns of kWidth bytes: each source
// column is loaded once and multiplied into every output held in registers.

#define KESTRUM_GF_INLINE inline __attribute__((always_inline))

using V = Isa::V;
using Src = Isa::Src;
using Coef = Isa::Coef;
using Entry = Isa::Entry;
constexpr int kW = Isa::kWidth;

// a[j][c] for NOUT outputs and NCOL columns starting at `pos`. With TAIL, only `tail` bytes
// (< kW) of a single column exist.
template <int NOUT, int NCOL, bool TAIL>
static KESTRUM_GF_INLINE void LinearStep(size_t pos, int tail, const unsigned char* const* src,
                                         int nSrc, unsigned char* const* dst, const Entry* e) {
  V a[NOUT][NCOL];
  {
    const unsigned char* p = src[0] + pos;
    Src x[NCOL];
#pragma GCC unroll 4
    for (int c = 0; c < NCOL; ++c) {
      x[c] = Isa::Prepare(TAIL ? Isa::LoadPartial(p, tail) : Isa::Load(p + c * kW));
    }
#pragma GCC unroll 16
    for (int j = 0; j < NOUT; ++j) {
      const Coef m = Isa::LoadCoef(e[j]);
#pragma GCC unroll 4
      for (int c = 0; c < NCOL; ++c) a[j][c] = Isa::Mul(x[c], m);
    }
  }
  int s = 1;
  // Two sources per step: their products join the accumulator in one three-way XOR.
  for (; s + 1 < nSrc; s += 2) {
    const unsigned char* p0 = src[s] + pos;
    const unsigned char* p1 = src[s + 1] + pos;
    const Entry* es = e + s * NOUT;
    Src x0[NCOL];
    Src x1[NCOL];
#pragma GCC unroll 4
    for (int c = 0; c < NCOL; ++c) {
      x0[c] = Isa::Prepare(TAIL ? Isa::LoadPartial(p0, tail) : Isa::Load(p0 + c * kW));
      x1[c] = Isa::Prepare(TAIL ? Isa::LoadPartial(p1, tail) : Isa::Load(p1 + c * kW));
    }
#pragma GCC unroll 16
    for (int j = 0; j < NOUT; ++j) {
      const Coef m0 = Isa::LoadCoef(es[j]);
      const Coef m1 = Isa::LoadCoef(es[NOUT + j]);
#pragma GCC unroll 4
      for (int c = 0; c < NCOL; ++c) {
        a[j][c] = Isa::Xor3(a[j][c], Isa::Mul(x0[c], m0), Isa::Mul(x1[c], m1));
      }
    }
  }
  for (; s < nSrc; ++s) {
    const unsigned char* p = src[s] + pos;
    const Entry* es = e + s * NOUT;
    Src x[NCOL];
#pragma GCC unroll 4
    for (int c = 0; c < NCOL; ++c) {
      x[c] = Isa::Prepare(TAIL ? Isa::LoadPartial(p, tail) : Isa::Load(p + c * kW));
    }
#pragma GCC unroll 16
    for (int j = 0; j < NOUT; ++j) {
      const Coef m = Isa::LoadCoef(es[j]);
#pragma GCC unroll 4
      for (int c = 0; c < NCOL; ++c) a[j][c] = Isa::MulAdd(a[j][c], x[c], m);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < NOUT; ++j) {
#pragma GCC unroll 4
    for (int c = 0; c < NCOL; ++c) {
      if (TAIL) {
        Isa::StorePartial(dst[j] + pos, tail, a[j][c]);
      } else {
        Isa::Store(dst[j] + pos + c * kW, a[j][c]);
      }
    }
  }
}

// Last partial column without masked access: run one full column on zero-padded copies.
template <int NOUT>
static void LinearTailCopy(size_t pos, int tail, const unsigned char* const* src, int nSrc,
                           unsigned char* const* dst, const Entry* e) {
  alignas(64) unsigned char in[128][kW];
  alignas(64) unsigned char out[NOUT][kW];
  const unsigned char* inPtr[128];
  unsigned char* outPtr[NOUT];
  if (nSrc <= 0) return;
  inPtr[0] = in[0];
  for (int s = 0; s < nSrc; ++s) {
    memset(in[s] + tail, 0, kW - tail);
    memcpy(in[s], src[s] + pos, tail);
    inPtr[s] = in[s];
  }
  for (int j = 0; j < NOUT; ++j) outPtr[j] = out[j];
  LinearStep<NOUT, 1, false>(0, 0, inPtr, nSrc, outPtr, e);
  for (int j = 0; j < NOUT; ++j) memcpy(dst[j] + pos, out[j], tail);
}

template <int NOUT>
static void LinearN(int len, const unsigned char* const* src, int nSrc,
                    unsigned char* const* dst, const Entry* e) {
  constexpr int kCols = Isa::ColumnsFor(NOUT);
  const size_t n = static_cast<size_t>(len);
  size_t pos = 0;
  if (kCols > 1) {
    for (; pos + kCols * kW <= n; pos += kCols * kW) {
      LinearStep<NOUT, kCols, false>(pos, 0, src, nSrc, dst, e);
    }
  }
  for (; pos + kW <= n; pos += kW) LinearStep<NOUT, 1, false>(pos, 0, src, nSrc, dst, e);
  const int tail = static_cast<int>(n - pos);
  if (tail > 0) {
    if (Isa::kMasked) {
      LinearStep<NOUT, 1, true>(pos, tail, src, nSrc, dst, e);
    } else {
      LinearTailCopy<NOUT>(pos, tail, src, nSrc, dst, e);
    }
  }
}

using LinearFn = void (*)(int, const unsigned char* const*, int, unsigned char* const*,
                          const Entry*);

template <int... N>
struct LinearTable {
  static constexpr LinearFn kFns[sizeof...(N)] = {&LinearN<N>...};
};
template <int... N>
constexpr LinearFn LinearTable<N...>::kFns[sizeof...(N)];

template <int... N>
static constexpr const LinearFn* MakeLinearTable(std::integer_sequence<int, N...>) {
  return LinearTable<(N + 1)...>::kFns;
}

static void Linear(int len, const unsigned char* const* src, int nSrc, unsigned char* const* dst,
                   int nDst, const unsigned char* coef) {
  static constexpr const LinearFn* kByOutputs =
      MakeLinearTable(std::make_integer_sequence<int, Isa::kMaxOutputs>());
  Entry entries[128 * Isa::kMaxOutputs];
  for (int j0 = 0; j0 < nDst; j0 += Isa::kMaxOutputs) {
    const int nOut = nDst - j0 < Isa::kMaxOutputs ? nDst - j0 : Isa::kMaxOutputs;
    for (int s = 0; s < nSrc; ++s) {
      for (int j = 0; j < nOut; ++j) {
        entries[s * nOut + j] = Isa::MakeEntry(coef[(j0 + j) * nSrc + s]);
      }
    }
    kByOutputs[nOut - 1](len, src, nSrc, dst + j0, entries);
  }
}

// Single-block multiply (XOR=false) and multiply-add (XOR=true).
template <bool XOR>
static void MulBlock(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  const Coef m = Isa::LoadCoef(Isa::MakeEntry(c));
  const size_t n = static_cast<size_t>(len);
  size_t pos = 0;
  for (; pos + kW <= n; pos += kW) {
    V r = Isa::Mul(Isa::Prepare(Isa::Load(src + pos)), m);
    if (XOR) r = Isa::Xor(r, Isa::Load(dst + pos));
    Isa::Store(dst + pos, r);
  }
  const int tail = static_cast<int>(n - pos);
  if (tail > 0) {
    if (Isa::kMasked) {
      V r = Isa::Mul(Isa::Prepare(Isa::LoadPartial(src + pos, tail)), m);
      if (XOR) r = Isa::Xor(r, Isa::LoadPartial(dst + pos, tail));
      Isa::StorePartial(dst + pos, tail, r);
    } else {
      const unsigned char* row = g_gfMulTable[c];
      for (; pos < n; ++pos) dst[pos] = static_cast<unsigned char>((XOR ? dst[pos] : 0) ^ row[src[pos]]);
    }
  }
}

static void Mul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  MulBlock<false>(dst, src, len, c);
}

static void AddMul(unsigned char* dst, const unsigned char* src, int len, unsigned char c) {
  MulBlock<true>(dst, src, len, c);
}

#undef KESTRUM_GF_INLINE
