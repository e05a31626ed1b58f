// Hooks that let tests steer the platform layer on this system. Not part of the Windows
// contract: a Windows build has none of them, so tests that use them are built only here.
#pragma once

#if !defined(_WIN32)
#include <cstdint>

#include "platform/kestrum_api.h"

namespace kestrum::testing {

// Moves GetTickCount's origin forward by `offsetMs`, so that its 32-bit wrap falls inside a test.
KESTRUM_API void ShiftTickCount(uint32_t offsetMs);

// Sends every OutputDebugStringA text to `sink` instead of standard error; null restores it.
using DebugOutputSink = void (*)(const char* text, void* context);
KESTRUM_API void SetDebugOutputSink(DebugOutputSink sink, void* context);

}  // namespace kestrum::testing
#endif
