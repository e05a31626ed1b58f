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

// Makes the calling thread's next ReadFile or WriteFile fail at once with `error` as its last
// error (0 included), as a system fault would. There is no such fault to provoke on Windows.
KESTRUM_API void FailNextFileTransfer(uint32_t error);

// Makes every SendDatagramBatch of the process take `ms` milliseconds longer, as a slow system
// would; 0 restores it.
KESTRUM_API void DelayDatagramBatches(uint32_t ms);

// Whether waits on events and message queues watch briefly before they block: 1 always, 0 never,
// -1 (the default) where the process may run on more than two processors; a mode above 1 always,
// for that many microseconds.
KESTRUM_API void SetSpinBeforeBlocking(int mode);
#endif

}  // namespace kestrum::testing
