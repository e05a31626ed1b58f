#include "net/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "net/trace_route.h"
#include "platform/platform.h"

namespace {

// Each trace holds the lock while it writes, so that changing the route returns only when no
// trace is still inside the sink it replaces, and a sink is called by one thread at a time.
// Traces are few (close reports, stream starts), so they do not contend.
struct Route {
  std::mutex mu;
  kestrum::net::TraceRoute route = kestrum::net::TraceRoute::kDebugger;
  kestrum::net::TraceSink sink = nullptr;
  void* user = nullptr;
};

// Built on first use: a trace may come before or after the statics of this file exist.
Route& TheRoute() {
  static Route* const route = new Route();  // never destroyed: traces may come during exit
  return *route;
}

}  // namespace

void kestrum::net::SetTraceRoute(TraceRoute route, TraceSink sink, void* user) {
  Route& current = TheRoute();
  std::lock_guard<std::mutex> lock(current.mu);
  current.route = route;
  current.sink = sink;
  current.user = user;
}

void DebugTrace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length <= 0 || text[0] == '\0') return;
  Route& current = TheRoute();
  std::lock_guard<std::mutex> lock(current.mu);
  switch (current.route) {
    case kestrum::net::TraceRoute::kDebugger:
      OutputDebugStringA(text);
      break;
    case kestrum::net::TraceRoute::kCallback:
      current.sink(text, current.user);
      break;
    case kestrum::net::TraceRoute::kSilent:
      break;
  }
}
