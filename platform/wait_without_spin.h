// A wait that blocks at once: a call of our own beside WaitForMultipleObjects, whose waits here
// may watch for a signal a little before they block. For a thread that keeps its own rule on
// spinning (the engine's), or whose answer is not worth a busy processor: a producer waiting for
// room in a queue that holds more than its consumer needs gains nothing by taking the room a
// moment sooner, and watching for it makes the two trade one slot at a time instead of the
// producer refilling in bulk. On Windows, whose waits never spin, it is WaitForMultipleObjects.
#pragma once

#include "platform/platform.h"

DWORD WaitForMultipleObjectsWithoutSpin(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
