// What the overlapped I/O layer needs of the completion ports (completion_port.cpp).
#pragma once

#include "platform/posix/win32_api.h"

namespace kestrum::platform {

// Queues one completion packet to the port; error is a Win32 number (0 = success). Sets
// overlapped->Internal / InternalHigh (status, bytes) before the packet becomes visible.
// Internal holds the Win32 error number here, where Windows keeps an NTSTATUS.
bool QueueCompletion(HANDLE port, ULONG_PTR key, LPOVERLAPPED overlapped, DWORD bytes, DWORD error);
// The port and key that CreateIoCompletionPort bound to an open SOCKET number or HANDLE value.
bool FindCompletionBinding(ULONG_PTR handleOrSocket, HANDLE* port, ULONG_PTR* key);

}  // namespace kestrum::platform
