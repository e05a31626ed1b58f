// Hooks that let tests steer the platform layer. Not part of the Windows contract.
#pragma once

#include <cstdint>

#include "platform/kestrum_api.h"

namespace kestrum::testing {

// Sends every OutputDebugStringA text to `sink` instead of the debugger output; null restores it.
// On Windows the text is caught on its way to the debugger.
using DebugOutputSink = void (*)(const char* text, void* context);
KESTRUM_API void SetDebugOutputSink(DebugOutputSink sink, void* context);

#if !defined(_WIN32)
// Moves GetTickCount's origin forward by `offsetMs`, so that its 32-bit wrap falls inside a test.
// Windows's tick count is the system's own, so this exists only here.
KESTRUM_API void ShiftTickCount(uint32_t offsetMs);
#endif

}  // namespace kestrum::testing
