// The Windows side of the test hook that captures debugger output (platform/test_hooks.h).
// OutputDebugStringA hands its text to a debugger by raising DBG_PRINTEXCEPTION_C; a vectored
// handler sees that exception first, in the calling thread, and may resume the caller at once.
// Built only for Windows; the system's OutputDebugStringA itself is left as it is.
#include "platform/test_hooks.h"

#include <mutex>

#include "platform/platform.h"

namespace {

std::mutex g_sink_mu;
kestrum::testing::DebugOutputSink g_sink = nullptr;
void* g_sink_context = nullptr;
void* g_handler = nullptr;

LONG CALLBACK CaptureDebugOutput(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  std::lock_guard<std::mutex> lock(g_sink_mu);
  if (g_sink == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  // Parameters: the length including the terminating zero, then the text.
  g_sink(reinterpret_cast<const char*>(record->ExceptionInformation[1]), g_sink_context);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void kestrum::testing::SetDebugOutputSink(DebugOutputSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = sink;
  g_sink_context = context;
  if (sink != nullptr && g_handler == nullptr) {
    g_handler = AddVectoredExceptionHandler(1, CaptureDebugOutput);
  } else if (sink == nullptr && g_handler != nullptr) {
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
  }
}
