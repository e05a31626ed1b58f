// Erasure codec speed against Intel ISA-L and against our own 64 KiB-table path, in one process
// on the same buffers. Google Benchmark reports every implementation (each of our paths, ISA-L,
// the table path); the summary then times ours, ISA-L and the table path in alternation, many
// short rounds each, and takes the best round of each, so that other work on a shared machine
// does not tilt the ratios.
#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec/fec_codec.h"
#include "fec/gf_kernels.h"
#include "fec/gf_tables.h"

using namespace kestrum;

namespace {

// 64-byte aligned blocks of random bytes.
class Blocks {
 public:
  Blocks(int count, int len, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      void* p = nullptr;
      if (posix_memalign(&p, 64, static_cast<size_t>(len) + 64) != 0) abort();
      unsigned char* b = static_cast<unsigned char*>(p);
      for (int j = 0; j < len + 64; ++j) b[j] = static_cast<unsigned char>(rng());
      ptr.push_back(b);
    }
  }
  ~Blocks() {
    for (unsigned char* p : ptr) free(p);
  }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  std::vector<unsigned char*> ptr;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "outputs differ: %s\n", what);
    abort();
  }
}

// Our Cauchy rows as an ISA-L coefficient matrix, rows x k.
std::vector<unsigned char> CauchyRows(int rows, int k) {
  std::vector<unsigned char> a(static_cast<size_t>(rows) * k);
  for (int r = 0; r < rows; ++r)
    for (int d = 0; d < k; ++d) a[r * k + d] = CauchyCoefficient(r, d);
  return a;
}

// One measured operation with its implementations on shared buffers. `ours` runs on whatever
// path is active.
struct Scenario {
  std::string name;
  double target;  // minimum speed-up over ISA-L
  int64_t bytes;  // data bytes read per call, for throughput
  std::function<void()> ours;
  std::function<void()> isal;
  std::function<void()> isalWithMatrix;  // decoding only: ISA-L including its matrix work
  std::shared_ptr<void> state;
};

// rows parity blocks of k data blocks.
Scenario Encode(const char* name, double target, int k, int rows, int len) {
  struct State {
    Blocks data, out, check;
    std::vector<unsigned char> tables;
    State(int k, int rows, int len) : data(k, len, 1), out(rows, len, 2), check(rows, len, 3) {}
  };
  auto st = std::make_shared<State>(k, rows, len);
  std::vector<unsigned char> a = CauchyRows(rows, k);
  st->tables.resize(32 * a.size());
  ec_init_tables(k, rows, a.data(), st->tables.data());
  // Same field (0x11D), same coefficients: the same bytes.
  FECEncode(len, st->data.ptr.data(), k, st->out.ptr.data(), rows, 0);
  ec_encode_data(len, k, rows, st->tables.data(), st->data.ptr.data(), st->check.ptr.data());
  for (int r = 0; r < rows; ++r) Check(memcmp(st->out.ptr[r], st->check.ptr[r], len) == 0, name);
  State* s = st.get();
  return {name, target, static_cast<int64_t>(k) * len,
          [=] { FECEncode(len, s->data.ptr.data(), k, s->out.ptr.data(), rows, 0); },
          [=] { ec_encode_data(len, k, rows, s->tables.data(), s->data.ptr.data(), s->out.ptr.data()); },
          nullptr, st};
}

// `lost` random data blocks of k rebuilt from parity numbers 0..lost-1.
Scenario Decode(const char* name, double target, int k, int lost, int len) {
  struct State {
    Blocks original, data, parity, out;
    std::vector<int> missing, pnum;
    std::vector<unsigned char*> survivors;
    std::vector<unsigned char> encodeRows, b, inv, rows, tables;
    std::vector<bool> isMissing;
    State(int k, int lost, int len)
        : original(k, len, 4), data(k, len, 5), parity(lost, len, 6), out(lost, len, 7) {}
  };
  auto st = std::make_shared<State>(k, lost, len);
  State* s = st.get();
  FECEncode(len, s->original.ptr.data(), k, s->parity.ptr.data(), lost, 0);
  std::vector<int> order(k);
  for (int i = 0; i < k; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(k * 100 + lost));
  s->missing.assign(order.begin(), order.begin() + lost);
  std::sort(s->missing.begin(), s->missing.end());
  for (int i = 0; i < lost; ++i) s->pnum.push_back(i);
  for (int d = 0; d < k; ++d) memcpy(s->data.ptr[d], s->original.ptr[d], len);
  for (int m : s->missing) memset(s->data.ptr[m], 0, len);

  // ISA-L the way its own example decodes: rows [I; Cauchy] of the k received blocks, inverted
  // with gf_invert_matrix, the missing rows of the inverse turned into tables, one data pass.
  s->encodeRows = CauchyRows(lost, k);
  s->isMissing.assign(k, false);
  for (int m : s->missing) s->isMissing[m] = true;
  for (int d = 0; d < k; ++d)
    if (!s->isMissing[d]) s->survivors.push_back(s->original.ptr[d]);
  for (int i = 0; i < lost; ++i) s->survivors.push_back(s->parity.ptr[i]);
  s->b.resize(k * k);
  s->inv.resize(k * k);
  s->rows.resize(lost * k);
  s->tables.resize(32 * lost * k);
  auto prepare = [=] {
    int r = 0;
    for (int d = 0; d < k; ++d) {
      if (s->isMissing[d]) continue;
      std::fill(&s->b[r * k], &s->b[r * k] + k, 0);
      s->b[r * k + d] = 1;
      ++r;
    }
    for (int i = 0; i < lost; ++i, ++r) memcpy(&s->b[r * k], &s->encodeRows[i * k], k);
    if (gf_invert_matrix(s->b.data(), s->inv.data(), k) != 0) abort();
    for (int i = 0; i < lost; ++i) memcpy(&s->rows[i * k], &s->inv[s->missing[i] * k], k);
    ec_init_tables(k, lost, s->rows.data(), s->tables.data());
  };
  prepare();

  auto ours = [=] {
    if (FECDecode(len, s->data.ptr.data(), k, s->parity.ptr.data(), s->pnum.data(),
                  s->missing.data(), static_cast<unsigned short>(lost)) != 0) {
      abort();
    }
  };
  auto isal = [=] { ec_encode_data(len, k, lost, s->tables.data(), s->survivors.data(), s->out.ptr.data()); };
  ours();
  isal();
  for (int i = 0; i < lost; ++i) {
    Check(memcmp(s->data.ptr[s->missing[i]], s->original.ptr[s->missing[i]], len) == 0, name);
    Check(memcmp(s->out.ptr[i], s->original.ptr[s->missing[i]], len) == 0, name);
  }
  return {name, target, static_cast<int64_t>(k) * len, ours, isal,
          [=] {
            prepare();
            isal();
          },
          st};
}

// dst ^= c * src, one block; ISA-L's single-vector multiply-add.
Scenario AddMul(const char* name, double target, int len) {
  struct State {
    Blocks src, dst, check;
    unsigned char tables[32];
    explicit State(int len) : src(1, len, 8), dst(1, len, 9), check(1, len, 9) {}
  };
  auto st = std::make_shared<State>(len);
  State* s = st.get();
  gf_vect_mul_init(0x8E, s->tables);
  GFAddMul(s->dst.ptr[0], s->src.ptr[0], len, 0x8E);
  gf_vect_mad(len, 1, 0, s->tables, s->src.ptr[0], s->check.ptr[0]);
  Check(memcmp(s->dst.ptr[0], s->check.ptr[0], len) == 0, name);
  return {name, target, len, [=] { GFAddMul(s->dst.ptr[0], s->src.ptr[0], len, 0x8E); },
          [=] { gf_vect_mad(len, 1, 0, s->tables, s->src.ptr[0], s->dst.ptr[0]); }, nullptr, st};
}

// ISA-L's AVX-512 functions return with the upper vector halves dirty, which would make every
// later legacy-SSE instruction (our SSSE3 path) wait on them; clear them before our runs.
__attribute__((target("avx"))) void ClearUpperHalves() { _mm256_zeroupper(); }

void RunWithPath(benchmark::State& state, const Scenario& sc, GfPath path) {
  if (__builtin_cpu_supports("avx")) ClearUpperHalves();
  GfForcePath(path);
  for (auto _ : state) {
    sc.ours();
    benchmark::ClobberMemory();
  }
  GfForcePath(GfBestPath());
  state.SetBytesProcessed(state.iterations() * sc.bytes);
}

void RunFn(benchmark::State& state, const Scenario& sc, const std::function<void()>& fn) {
  for (auto _ : state) {
    fn();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sc.bytes);
}

// Best per-call time over `rounds` rounds of about 50 microseconds each, the implementations
// taking turns round by round.
std::vector<double> PairedMinimum(const std::vector<std::function<void()>>& fns, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<int> batch(fns.size(), 1);
  std::vector<double> best(fns.size(), 1e30);
  for (size_t i = 0; i < fns.size(); ++i) {  // size each batch to about 50 us
    for (;;) {
      const auto t0 = Clock::now();
      for (int n = 0; n < batch[i]; ++n) fns[i]();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (ns > 50000 || batch[i] > (1 << 20)) break;
      batch[i] *= 2;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < fns.size(); ++i) {
      const auto t0 = Clock::now();
      for (int n = 0; n < batch[i]; ++n) fns[i]();
      benchmark::ClobberMemory();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      best[i] = std::min(best[i], ns / batch[i]);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  FECInitialize();
  const GfPath best = GfBestPath();

  std::vector<Scenario> scenarios;
  scenarios.push_back(Encode("a_encode_1_parity_k32_1002", 1.7, 32, 1, 1002));
  scenarios.push_back(Encode("b_encode_7_parity_k32_1002", 2.0, 32, 7, 1002));
  scenarios.push_back(Encode("c_encode_4_parity_k10_65536", 2.0, 10, 4, 65536));
  scenarios.push_back(Decode("d_rebuild_4_of_k32_1002", 2.0, 32, 4, 1002));
  scenarios.push_back(Decode("d_rebuild_16_of_k32_1002", 2.0, 32, 16, 1002));
  scenarios.push_back(AddMul("gfaddmul_1KiB", 1.0, 1024));
  scenarios.push_back(AddMul("gfaddmul_64KiB", 1.0, 65536));

  for (const Scenario& sc : scenarios) {
    for (int p = 0; p < static_cast<int>(GfPath::kCount); ++p) {
      const GfPath path = static_cast<GfPath>(p);
      if (!GfPathSupported(path)) continue;
      benchmark::RegisterBenchmark((sc.name + "/" + GfPathName(path)).c_str(),
                                   [&sc, path](benchmark::State& s) { RunWithPath(s, sc, path); });
    }
    benchmark::RegisterBenchmark((sc.name + "/isa-l").c_str(),
                                 [&sc](benchmark::State& s) { RunFn(s, sc, sc.isal); });
    if (sc.isalWithMatrix) {
      benchmark::RegisterBenchmark((sc.name + "/isa-l-with-matrix").c_str(),
                                   [&sc](benchmark::State& s) { RunFn(s, sc, sc.isalWithMatrix); });
    }
  }
  benchmark::Initialize(&argc, argv);
  bool summaryOnly = false;
  for (int i = 1; i < argc; ++i) summaryOnly = summaryOnly || strcmp(argv[i], "--summary-only") == 0;
  if (!summaryOnly) benchmark::RunSpecifiedBenchmarks();

  printf("\nSummary: best of 200 alternating rounds per implementation, same buffers.\n");
  printf("Path chosen at start-up: %s\n", GfPathName(best));
  printf("%-28s %10s %10s %8s %5s %11s %8s %5s %12s\n", "scenario", "ours ns", "isa-l ns", "x isa-l",
         "need", "table ns", "x table", "need", "x isa-l+mtx");
  bool allMet = true;
  for (const Scenario& sc : scenarios) {
    auto table = [&sc] {
      GfForcePath(GfPath::kTable);
      sc.ours();
      GfForcePath(GfBestPath());
    };
    std::vector<std::function<void()>> fns = {sc.ours, sc.isal, table};
    if (sc.isalWithMatrix) fns.push_back(sc.isalWithMatrix);
    const std::vector<double> t = PairedMinimum(fns, 200);
    const double vsIsal = t[1] / t[0], vsTable = t[2] / t[0];
    const bool met = vsIsal >= sc.target && vsTable >= 30.0;
    allMet = allMet && met;
    char withMatrix[32] = "";
    if (sc.isalWithMatrix) snprintf(withMatrix, sizeof withMatrix, "%.1f", t[3] / t[0]);
    printf("%-28s %10.1f %10.1f %8.2f %5.1f %11.1f %8.1f %5.0f %12s%s\n", sc.name.c_str(), t[0], t[1],
           vsIsal, sc.target, t[2], vsTable, 30.0, withMatrix, met ? "" : "  below target");
  }
  printf("%s\n", allMet ? "All targets met." : "Some targets not met.");
  benchmark::Shutdown();
  return 0;
}
