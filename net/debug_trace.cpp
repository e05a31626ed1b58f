#include "net/debug_trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

void DebugTrace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length > 0 && text[0] != '\0') OutputDebugStringA(text);
}
