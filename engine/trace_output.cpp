/*
 * Selects the trace route of the whole process: the given callback, the debugger output when that
 * callback is null, or silence.
 */
#include "engine/trace_output.h"

#include "net/trace_route.h"

void RMSetTraceCallback(RMTraceCallback callback, void* user) {
  kestrum::net::SetTraceRoute(callback != nullptr ? kestrum::net::TraceRoute::kCallback
                                                  : kestrum::net::TraceRoute::kDebugger,
                              callback, user);
}

void RMSilenceTrace(void) {
  kestrum::net::SetTraceRoute(kestrum::net::TraceRoute::kSilent, nullptr, nullptr);
}
