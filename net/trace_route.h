// Where DebugTrace sends its texts; the exported switch is engine/trace_output.h.
#pragma once

namespace kestrum::net {

enum class TraceRoute { kDebugger, kCallback, kSilent };
using TraceSink = void (*)(const char* text, void* user);

// Any thread. Returns once no trace is still inside the sink set before.
void SetTraceRoute(TraceRoute route, TraceSink sink, void* user);

}  // namespace kestrum::net
