#include <stdio.h>
#include <stdlib.h>

#include "platform/test_hooks.h"
#include "tests/fuzz/fuzz_input.h"

namespace kestrum::fuzz {

namespace {
// The library's debug lines (a stream locking on, a jump beyond the ring) would be written for
// most inputs: millions of lines, and most of the time spent. Every target links this file.
void Discard(const char*, void*) {}
const bool g_bQuiet = (testing::SetDebugOutputSink(&Discard, nullptr), true);
}  // namespace

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

}  // namespace kestrum::fuzz
