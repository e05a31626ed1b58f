/// @file
/// The library's only output besides results and callbacks: text for the debugger.
#pragma once

#include "platform/kestrum_api.h"

/// Formats printf-style into a 512-byte buffer (longer texts are cut) and, when the text is not
/// empty, writes it with OutputDebugStringA, or where RMSetTraceCallback / RMSilenceTrace
/// (engine/trace_output.h) route it. Adds nothing of its own; holds the route's lock while it
/// writes, so traces of several threads come out one at a time.
KESTRUM_API void DebugTrace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
