// The Windows types and constants that the library's public headers use (SOCKET, HANDLE, DWORD,
// OVERLAPPED, WSABUF, CRITICAL_SECTION, sockaddr_in, the error numbers, ...), without the calls.
// On Windows it is the system's own headers; elsewhere the socket address types come from the C
// library and this header adds only what Windows adds (platform/posix/win32_types.h), so that
// it shares a file with the POSIX networking headers. The calls are in platform/platform.h.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <mswsock.h>
#  include <windows.h>
#else
#  include "platform/posix/win32_types.h"
#endif
