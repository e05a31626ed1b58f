#include <stdio.h>
#include <stdlib.h>

#include "tests/fuzz/fuzz_input.h"

namespace kestrum::fuzz {

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

}  // namespace kestrum::fuzz
