// Faulting in memory ahead of its first use: a call of our own beside VirtualAlloc.
#pragma once

#include "platform/platform.h"

// Makes the pages of [address, address + size) of a VirtualAlloc region resident, as the first
// write to each would, without changing what they hold; a thread whose time matters can thus
// leave that work to another. A hint: where the system has no such call it does nothing, and
// the pages are faulted in by their first write as before. Safe while other threads write the
// same pages.
void PopulateMemory(void* address, size_t size);
