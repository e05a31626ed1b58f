// The one export macro of the library: what carries it is exported from libKestrum.so and
// Kestrum.dll; everything else stays hidden.
#pragma once

#if defined(_WIN32)
#  if defined(KESTRUM_STATIC)
#    define KESTRUM_API
#  elif defined(KESTRUM_BUILDING)
#    define KESTRUM_API __declspec(dllexport)
#  else
#    define KESTRUM_API __declspec(dllimport)
#  endif
#else
#  define KESTRUM_API __attribute__((visibility("default")))
#endif
