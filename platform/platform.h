// The one header through which the rest of the code reaches the Win32 and Windows Sockets calls.
// On Windows it is the system's own headers; elsewhere it is our implementation of the subset
// the library calls, with the documented Windows behaviour (platform/posix/win32_api.h). A file
// that includes it outside Windows cannot use the POSIX socket calls: see that header. The
// public headers need only platform/win32_types.h.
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
#  include "platform/posix/win32_api.h"
#endif
