// OutputDebugStringA: standard error stands in for the debugger.
#include <cstdio>
#include <mutex>

#include "platform/posix/internal.h"
#include "platform/test_hooks.h"

namespace {
std::mutex g_sink_mu;
kestrum::testing::DebugOutputSink g_sink = nullptr;
void* g_sink_context = nullptr;
}  // namespace

void kestrum::testing::SetDebugOutputSink(DebugOutputSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = sink;
  g_sink_context = context;
}

void WINAPI OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    if (g_sink != nullptr) {
      g_sink(text, g_sink_context);
      return;
    }
  }
  std::fputs(text, stderr);
}
