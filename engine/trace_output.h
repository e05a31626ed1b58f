/// @file
/// Where the library's trace texts go. By default each text goes to the debugger output
/// (OutputDebugStringA; outside Windows, standard error): the close reports of senders and
/// receivers, the stream start of a receiver, a client socket's send time-out. An application
/// may route them to its own log or silence them, for the whole process.
#pragma once

#include "platform/kestrum_api.h"

extern "C" {

/// Receives one trace text of the library.
///
/// @param text the text as the library formatted it, at most 511 characters, with the line end
///   that the library wrote (most texts end in "\n"); valid only during the call.
/// @param user the pointer given to RMSetTraceCallback, unchanged.
///
/// Called on whichever thread traces: a sender's or receiver's own thread, the thread that
/// calls Close or Release, a client socket's thread; one call at a time, under a lock of the
/// library that every tracing thread waits for meanwhile, so it should return soon. It must not
/// call RMSetTraceCallback or RMSilenceTrace, nor anything of the library that traces (closing
/// or releasing an engine object, a client socket's send): those wait for the call itself.
typedef void (*RMTraceCallback)(const char* text, void* user);

/// Routes every trace text of the process to @p callback instead of the debugger output.
///
/// @param callback the receiver of the texts; null restores the default, the debugger output.
/// @param user passed unchanged to each call of @p callback; may be null.
///
/// Any thread, at any time. When it returns, no call of the callback set before is still
/// running, and none follows, so that the caller may free what the old @p user points to.
KESTRUM_API void RMSetTraceCallback(RMTraceCallback callback, void* user);

/// Drops every trace text of the process until the next RMSetTraceCallback. Any thread; when it
/// returns, no call of the callback set before is still running.
KESTRUM_API void RMSilenceTrace(void);

}  // extern "C"
