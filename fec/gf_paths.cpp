// The table of arithmetic paths and the dispatcher that chooses among them, in one place as
// ISA-L lists its variants: a new path is one row here, its kernel file and its build flags.
#include "fec/gf_kernels.h"

namespace kestrum {

#if defined(KESTRUM_GF_X86)
// The vector paths, each defined in its kernel file.
extern const GfKernels g_gfSsse3Kernels;
extern const GfKernels g_gfAvx2Kernels;
extern const GfKernels g_gfAvx512Kernels;
extern const GfKernels g_gfGfniAvx2Kernels;
extern const GfKernels g_gfGfniAvx512Kernels;
#define KESTRUM_GF_KERNELS(kernels) (&(kernels))
#define KESTRUM_CPU_HAS(feature) (__builtin_cpu_init(), __builtin_cpu_supports(feature) != 0)
#else
// Elsewhere only the table path exists.
#define KESTRUM_GF_KERNELS(kernels) nullptr
#define KESTRUM_CPU_HAS(feature) false
#endif

namespace {

bool Always() { return true; }
bool HasSsse3() { return KESTRUM_CPU_HAS("ssse3"); }
bool HasAvx2() { return KESTRUM_CPU_HAS("avx2"); }
bool HasAvx512Bw() { return KESTRUM_CPU_HAS("avx512f") && KESTRUM_CPU_HAS("avx512bw"); }
bool HasGfniAvx2() { return HasAvx2() && KESTRUM_CPU_HAS("gfni"); }
bool HasGfniAvx512() { return HasAvx512Bw() && KESTRUM_CPU_HAS("gfni"); }

}  // namespace

const GfPathRow g_gfPaths[static_cast<int>(GfPath::kCount)] = {
    {GfPath::kGfniAvx512, "gfni-avx512", KESTRUM_GF_KERNELS(g_gfGfniAvx512Kernels),
     &HasGfniAvx512},
    {GfPath::kAvx512, "avx512bw", KESTRUM_GF_KERNELS(g_gfAvx512Kernels), &HasAvx512Bw},
    {GfPath::kGfniAvx2, "gfni-avx2", KESTRUM_GF_KERNELS(g_gfGfniAvx2Kernels), &HasGfniAvx2},
    {GfPath::kAvx2, "avx2", KESTRUM_GF_KERNELS(g_gfAvx2Kernels), &HasAvx2},
    {GfPath::kSsse3, "ssse3", KESTRUM_GF_KERNELS(g_gfSsse3Kernels), &HasSsse3},
    {GfPath::kTable, "table", &g_gfTableKernels, &Always},
};

const GfKernels* g_gfActiveKernels = &g_gfTableKernels;

namespace {

const GfPathRow* RowOf(GfPath path) {
  for (const GfPathRow& row : g_gfPaths) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

bool Runs(const GfPathRow& row) { return row.kernels != nullptr && row.processorHasIt(); }

}  // namespace

bool GfPathSupported(GfPath path) {
  const GfPathRow* row = RowOf(path);
  return row != nullptr && Runs(*row);
}

GfPath GfBestPath() {
  for (const GfPathRow& row : g_gfPaths) {
    if (Runs(row)) return row.path;
  }
  return GfPath::kTable;
}

GfPath GfActivePath() {
  for (const GfPathRow& row : g_gfPaths) {
    if (row.kernels == g_gfActiveKernels) return row.path;
  }
  return GfPath::kTable;
}

bool GfForcePath(GfPath path) {
  const GfPathRow* row = RowOf(path);
  if (row == nullptr || !Runs(*row)) return false;
  g_gfActiveKernels = row->kernels;
  return true;
}

const char* GfPathName(GfPath path) {
  const GfPathRow* row = RowOf(path);
  return row != nullptr ? row->name : "unknown";
}

}  // namespace kestrum
