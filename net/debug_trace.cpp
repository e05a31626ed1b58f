#include "net/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "net/trace_route.h"
#include "platform/platform.h"

namespace {

// Each trace holds the lock while it writes, so that changing the route returns only when no
// trace is still inside the sink it replaces, and a sink is called by one thread at a time.
// Traces are few (close reports, stream starts), so they do not contend. All four are
// initialised before any code runs and need no allocation (traces come from code that must not
// allocate).
std::mutex g_routeLock;
kestrum::net::TraceRoute g_route = kestrum::net::TraceRoute::kDebugger;
kestrum::net::TraceSink g_sink = nullptr;
void* g_user = nullptr;

}  // namespace

void kestrum::net::SetTraceRoute(TraceRoute route, TraceSink sink, void* user) {
  std::lock_guard<std::mutex> lock(g_routeLock);
  g_route = route;
  g_sink = sink;
  g_user = user;
}

void DebugTrace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length <= 0 || text[0] == '\0') return;
  std::lock_guard<std::mutex> lock(g_routeLock);
  switch (g_route) {
    case kestrum::net::TraceRoute::kDebugger:
      OutputDebugStringA(text);
      break;
    case kestrum::net::TraceRoute::kCallback:
      g_sink(text, g_user);
      break;
    case kestrum::net::TraceRoute::kSilent:
      break;
  }
}
