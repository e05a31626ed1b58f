// Windows faults demand-zero pages in cheaply at their first write: nothing to do ahead.
#include "platform/populate_memory.h"

void PopulateMemory(void*, size_t) {}
