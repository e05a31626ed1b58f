// The library's only output besides results and callbacks: text for the debugger.
#pragma once

#include "platform/kestrum_api.h"

// Formats printf-style into a 512-byte buffer (longer texts are cut) and, when the text is not
// empty, writes it with OutputDebugStringA. Adds nothing of its own; takes no lock.
KESTRUM_API void DebugTrace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
