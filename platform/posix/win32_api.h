// The Win32 and Windows Sockets subset that Kestrum calls, implemented over POSIX.
//
// The contract of every call is its documented Windows behaviour, as far as the library relies
// on it; each deviation is stated once, where it is implemented. The types and constants that
// the public headers need are in platform/posix/win32_types.h, which takes the socket address
// types from the C library; the names declared here (socket, setsockopt, select, SOL_SOCKET,
// fd_set, hostent, ...) are the Windows ones, with the Windows values. So a file that includes
// this header cannot use the POSIX socket calls and option numbers, select's fd_set, <netdb.h>
// or <sys/ioctl.h>'s FIONREAD and FIONBIO: POSIX socket code goes in files of its own.
#pragma once

#include <sys/select.h>  // taken first, so that the Windows fd_set below replaces the C library's

#include <type_traits>

#include "platform/posix/win32_types.h"

// The C library declares the same four names with the same types. Deviation in width: u_long is
// 8 bytes here against Winsock's 4; the calls that fill one (ioctlsocket) write all of it.
typedef unsigned long u_long;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned char u_char;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// ---- Errors ------------------------------------------------------------------------------------
// Per-thread last error, shared by GetLastError and WSAGetLastError as on Windows. errno is
// translated to the numbers of platform/posix/win32_types.h once, inside the platform layer.

KESTRUM_API DWORD WINAPI GetLastError();
KESTRUM_API void WINAPI SetLastError(DWORD error);

// ---- Handles and waits -------------------------------------------------------------------------
// Waitable: events, thread handles. A wait on several handles reports the lowest signalled
// index; an auto-reset event releases exactly one waiter per SetEvent.

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

KESTRUM_API BOOL WINAPI CloseHandle(HANDLE handle);
// Only wait-any (waitAll FALSE) is offered; waitAll TRUE fails with ERROR_NOT_SUPPORTED.
KESTRUM_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KESTRUM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                DWORD milliseconds);

// ---- Events ------------------------------------------------------------------------------------
// Named events are not offered: a non-null name fails with ERROR_NOT_SUPPORTED.

KESTRUM_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                       BOOL initialState, LPCSTR name);
KESTRUM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                       BOOL initialState, LPCWSTR name);
#define CreateEvent CreateEventA
KESTRUM_API BOOL WINAPI SetEvent(HANDLE event);
KESTRUM_API BOOL WINAPI ResetEvent(HANDLE event);

// ---- Threads -----------------------------------------------------------------------------------
// A thread handle is signalled when its thread ends. Priorities are best effort: raised where
// the process may, never real-time scheduling; GetThreadPriority reports what was asked.

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

KESTRUM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                       DWORD creationFlags, LPDWORD threadId);
KESTRUM_API DWORD WINAPI ResumeThread(HANDLE thread);
// A pseudo handle meaning "the calling thread", valid only in the calling thread; a wait on it
// waits for that thread's end (so it times out).
KESTRUM_API HANDLE WINAPI GetCurrentThread();
KESTRUM_API DWORD WINAPI GetCurrentThreadId();
KESTRUM_API DWORD WINAPI GetThreadId(HANDLE thread);
KESTRUM_API BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
KESTRUM_API int WINAPI GetThreadPriority(HANDLE thread);
KESTRUM_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// ---- Synchronisation ---------------------------------------------------------------------------
// Critical sections are recursive. Interlocked operations are full barriers.

KESTRUM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
KESTRUM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section,
                                                              DWORD spinCount);
KESTRUM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
KESTRUM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
KESTRUM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
KESTRUM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);

inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) { return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// The same on a plain long, which the library's public members use (32 bits on Windows).
inline long InterlockedIncrement(long volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline long InterlockedDecrement(long volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline long InterlockedExchange(long volatile* target, long value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
inline long InterlockedExchangeAdd(long volatile* target, long value) { return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST); }
inline long InterlockedCompareExchange(long volatile* target, long exchange, long comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- Time --------------------------------------------------------------------------------------
// GetTickCount: milliseconds of a monotonic clock in 32 bits, wrapping after 49.7 days.
// QueryPerformanceCounter counts nanoseconds (frequency 10^9).

KESTRUM_API DWORD WINAPI GetTickCount();
KESTRUM_API ULONGLONG WINAPI GetTickCount64();
KESTRUM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
KESTRUM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
KESTRUM_API void WINAPI Sleep(DWORD milliseconds);
// Gives the processor to another thread ready to run on it, if there is one; TRUE if one ran.
// Here the system does not say whether one ran: the result is always FALSE.
KESTRUM_API BOOL WINAPI SwitchToThread();

// ---- Virtual memory ----------------------------------------------------------------------------
// Pages of a region are committed on first touch and read as zero until written, as on Windows.
// Only what the library asks for is offered: MEM_RESERVE | MEM_COMMIT of a new region with
// PAGE_READWRITE, and MEM_RELEASE of a whole region; anything else fails with
// ERROR_INVALID_PARAMETER.

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04

KESTRUM_API LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType,
                                       DWORD protect);
KESTRUM_API BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

// ---- Debug output ------------------------------------------------------------------------------
// Writes the text to standard error (or to the capture that tests install).

KESTRUM_API void WINAPI OutputDebugStringA(LPCSTR text);

// ---- Code pages --------------------------------------------------------------------------------
// The ANSI code page (CP_ACP) is Windows-1252, the Western default. CP_UTF8 is offered too.
// wchar_t is 32 bits here: one wide character per code point.

#define CP_ACP 0u
#define CP_UTF8 65001u

KESTRUM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength,
                                           LPWSTR wide, int wideLength);
KESTRUM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                                           LPSTR text, int textLength, LPCSTR defaultChar,
                                           LPBOOL usedDefaultChar);

// ---- I/O completion ports ----------------------------------------------------------------------
// A port is a FIFO of completion packets (key, overlapped address, byte count, status) that any
// number of threads dequeue; a blocked thread wakes as soon as a packet arrives. Associating a
// file handle or a SOCKET (cast to HANDLE) binds it to one port with one key, for good: a second
// association fails with ERROR_INVALID_PARAMETER. CloseHandle on the port wakes every thread
// blocked on it with ERROR_ABANDONED_WAIT_0 and discards the packets still queued.

// FileHandle INVALID_HANDLE_VALUE with no existing port creates a port; a handle with no port
// creates a port and binds the handle; a handle with a port binds it and returns that port.
// The concurrency value (0: the processor count) is kept but not enforced: every waiting thread
// may take a packet, while Windows releases no more threads than the value at once.
KESTRUM_API HANDLE WINAPI CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort,
                                                 ULONG_PTR completionKey, DWORD concurrency);
// TRUE with a packet of a successful operation (or a posted one); FALSE with the packet and the
// failed operation's error as last error; FALSE, *overlapped null and WAIT_TIMEOUT (258) when
// nothing came in time; FALSE, *overlapped null and ERROR_ABANDONED_WAIT_0 (735) when the port
// was closed during the wait. Waiting threads wake in no particular order (Windows: last in,
// first out).
KESTRUM_API BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* completionKey,
                                                  LPOVERLAPPED* overlapped, DWORD milliseconds);
// Queues a packet that a dequeue returns with exactly these values and success.
KESTRUM_API BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey,
                                                   LPOVERLAPPED overlapped);

// ---- System information --------------------------------------------------------------------------

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

typedef struct _SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// The processors online, the page size and Windows's 64 KiB allocation granularity.
KESTRUM_API void WINAPI GetSystemInfo(LPSYSTEM_INFO info);
// The processors the calling process may run on (its affinity, as taskset or a cpuset limits
// it; processors 0 to 63) and those online. Only GetCurrentProcess() is understood. Linux keeps
// an affinity per thread: this is the calling thread's, which all threads of a program started
// narrowed share.
KESTRUM_API HANDLE WINAPI GetCurrentProcess();
KESTRUM_API BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask);

// ---- Files ---------------------------------------------------------------------------------------
// Overlapped reads and writes take their 64-bit offset from the OVERLAPPED block and are carried
// out at once (a regular file is always ready); the packet, or the event, follows as on Windows,
// also when the call succeeded at once. A read at or past the end of the file returns
// ERROR_IO_PENDING and completes with ERROR_HANDLE_EOF. Share modes are enforced between the
// handles of this process only. With FILE_FLAG_NO_BUFFERING, offsets, lengths and buffer
// addresses must be multiples of the 512-byte sector (ERROR_INVALID_PARAMETER otherwise); where
// the file system cannot bypass its cache the rule is still enforced and the cache is used.
// On a synchronous handle a transfer at an OVERLAPPED's offset leaves the file pointer after
// it. ReadFile and WriteFile set the byte count to 0 before anything else, for an invalid handle
// too.

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u

// Creation and opening as documented: CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS
// when the file was there; CREATE_NEW fails with ERROR_FILE_EXISTS; OPEN_EXISTING and
// TRUNCATE_EXISTING with ERROR_FILE_NOT_FOUND. Templates and security attributes are ignored.
KESTRUM_API HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share,
                                      LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                      DWORD flags, HANDLE templateFile);
// Without FILE_FLAG_OVERLAPPED: the file position is used and advanced; overlapped is optional.
KESTRUM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD read,
                                 LPOVERLAPPED overlapped);
KESTRUM_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written,
                                  LPOVERLAPPED overlapped);
KESTRUM_API BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

// ---- Windows Sockets: option numbers (Windows values) ----------------------------------------------
// They replace the C library's, whose numbers differ.

#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef IP_OPTIONS
#undef IP_MULTICAST_IF
#undef IP_MULTICAST_TTL
#undef IP_MULTICAST_LOOP
#undef IP_ADD_MEMBERSHIP
#undef IP_DROP_MEMBERSHIP
#undef FIONREAD
#undef FIONBIO

#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

// Windows Sockets 2 numbering of the IPPROTO_IP options.
#define IP_OPTIONS 1
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define FIONREAD 0x4004667Fl
#define FIONBIO ((long)0x8004667Eu)

// struct linger is the C library's, two ints (Windows: two u_short); SO_LINGER takes either form.

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

inline constexpr WORD MAKEWORD(unsigned low, unsigned high) { return (WORD)((low & 0xff) | ((high & 0xff) << 8)); }
inline constexpr BYTE LOBYTE(unsigned w) { return (BYTE)(w & 0xff); }
inline constexpr BYTE HIBYTE(unsigned w) { return (BYTE)((w >> 8) & 0xff); }
inline constexpr WORD LOWORD(DWORD_PTR v) { return (WORD)(v & 0xffff); }
inline constexpr WORD HIWORD(DWORD_PTR v) { return (WORD)((v >> 16) & 0xffff); }

// ---- Windows Sockets: start-up, byte order, addresses ---------------------------------------------
// Every socket call fails with WSANOTINITIALISED while no WSAStartup is outstanding.

KESTRUM_API int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data);
KESTRUM_API int WINAPI WSACleanup();
KESTRUM_API int WINAPI WSAGetLastError();
KESTRUM_API void WINAPI WSASetLastError(int error);

// htons, htonl, ntohs and ntohl are the C library's.
//
// inet_addr and inet_ntoa (and socket below) differ from the C library's in their results or
// linkage, so they are functions of kestrum::winsock, reached here by their Windows names.
namespace kestrum::winsock {
// Parses "a.b.c.d" (and the shorter BSD forms, octal and hex parts); INADDR_NONE when invalid,
// empty or null.
KESTRUM_API unsigned long WINAPI inet_addr(const char* text);
// Dotted quad in a buffer of the calling thread, valid until its next call.
KESTRUM_API char* WINAPI inet_ntoa(struct in_addr address);
}  // namespace kestrum::winsock
#define inet_addr(text) kestrum::winsock::inet_addr(text)
#define inet_ntoa(address) kestrum::winsock::inet_ntoa(address)

// ---- Windows Sockets: socket calls ---------------------------------------------------------------
// Sockets are blocking until made non-blocking by ioctlsocket(FIONBIO) or WSAEventSelect.
// A datagram socket bound to an interface address also receives that subnet's broadcasts and the
// groups it joined itself, and never a group it did not join.
// As Winsock: a call that succeeds sets the last error to 0. socket() with type 0 takes the
// protocol's type; a protocol the type does not carry is WSAEPROTONOSUPPORT. listen needs a bound
// socket (WSAEINVAL); connect on a listener is WSAEINVAL. shutdown needs a connected stream socket
// or any datagram socket (else WSAENOTCONN), and the layer keeps its state: a send after SD_SEND
// and a receive after SD_RECEIVE fail with WSAESHUTDOWN, and shutting a direction twice succeeds.
// A send without an address on a datagram socket with no peer is WSAEINVAL. recvfrom on a stream
// socket leaves the address and its length alone. WSAStartup answers 1.x as 1.0 or 1.1, 2.x up
// to 2.2, anything higher as 2.2, and refuses 0.x (WSAVERNOTSUPPORTED) with the fields filled.

namespace kestrum::winsock {
KESTRUM_API SOCKET WINAPI socket(int family, int type, int protocol);
}  // namespace kestrum::winsock
#define socket(family, type, protocol) kestrum::winsock::socket(family, type, protocol)
KESTRUM_API int WINAPI closesocket(SOCKET s);
KESTRUM_API int WINAPI bind(SOCKET s, const struct sockaddr* name, int nameLength);
KESTRUM_API int WINAPI connect(SOCKET s, const struct sockaddr* name, int nameLength);
KESTRUM_API int WINAPI listen(SOCKET s, int backlog);
KESTRUM_API SOCKET WINAPI accept(SOCKET s, struct sockaddr* address, int* addressLength);
KESTRUM_API int WINAPI shutdown(SOCKET s, int how);
KESTRUM_API int WINAPI getsockname(SOCKET s, struct sockaddr* name, int* nameLength);
KESTRUM_API int WINAPI getpeername(SOCKET s, struct sockaddr* name, int* nameLength);
KESTRUM_API int WINAPI setsockopt(SOCKET s, int level, int name, const char* value, int length);
KESTRUM_API int WINAPI getsockopt(SOCKET s, int level, int name, char* value, int* length);
KESTRUM_API int WINAPI ioctlsocket(SOCKET s, long command, u_long* argument);
KESTRUM_API int WINAPI send(SOCKET s, const char* data, int length, int flags);
KESTRUM_API int WINAPI recv(SOCKET s, char* buffer, int length, int flags);
KESTRUM_API int WINAPI sendto(SOCKET s, const char* data, int length, int flags,
                              const struct sockaddr* to, int toLength);
KESTRUM_API int WINAPI recvfrom(SOCKET s, char* buffer, int length, int flags,
                                struct sockaddr* from, int* fromLength);

// Windows code passes lengths of other integer types (sizeof, size_t); these keep such calls on
// the functions above, where the C library's send and recv, taking size_t, would make them
// ambiguous.
template <typename Length, typename = std::enable_if_t<std::is_integral<Length>::value>>
inline int send(SOCKET s, const char* data, Length length, int flags) {
  return send(s, data, static_cast<int>(length), flags);
}
template <typename Length, typename = std::enable_if_t<std::is_integral<Length>::value>>
inline int recv(SOCKET s, char* buffer, Length length, int flags) {
  return recv(s, buffer, static_cast<int>(length), flags);
}
template <typename Length, typename ToLength,
          typename = std::enable_if_t<std::is_integral<Length>::value && std::is_integral<ToLength>::value>>
inline int sendto(SOCKET s, const char* data, Length length, int flags, const struct sockaddr* to,
                  ToLength toLength) {
  return sendto(s, data, static_cast<int>(length), flags, to, static_cast<int>(toLength));
}
template <typename Length, typename = std::enable_if_t<std::is_integral<Length>::value>>
inline int recvfrom(SOCKET s, char* buffer, Length length, int flags, struct sockaddr* from,
                    int* fromLength) {
  return recvfrom(s, buffer, static_cast<int>(length), flags, from, fromLength);
}

// ---- Windows Sockets: overlapped operations ------------------------------------------------------
// Every socket is overlapped-capable, as one made by socket() is on Windows. An operation is tried
// at once; one that started (returned 0, or SOCKET_ERROR with WSA_IO_PENDING) gives exactly one
// completion packet to the port bound to the socket, also when it succeeded at once, and also
// when the port was bound after it started; its OVERLAPPED event, if any, is set as well, and an
// event with its low bit set takes the completion without a packet. One that failed at once
// gives none. Packets report failures as Win32 numbers: ERROR_NETNAME_DELETED for a reset,
// ERROR_CONNECTION_REFUSED, ERROR_CONNECTION_ABORTED, ERROR_MORE_DATA for a cut datagram (with
// the buffers' length),
// ERROR_OPERATION_ABORTED for each operation still pending when the socket is closed (its buffers
// are not touched afterwards, and the socket's number is not reused before those packets are
// queued). Receives complete in the order they were started, with at least one byte, or with 0
// bytes once the peer closed gracefully; a stream send completes when all its bytes were taken;
// each datagram operation moves one datagram. Completion routines are not offered
// (WSAEOPNOTSUPP).

#define WSA_FLAG_OVERLAPPED 0x01u
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010

KESTRUM_API SOCKET WINAPI WSASocketA(int family, int type, int protocol, void* protocolInfo,
                                     unsigned group, DWORD flags);
#define WSASocket WSASocketA
KESTRUM_API int WINAPI WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                               LPWSAOVERLAPPED overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
KESTRUM_API int WINAPI WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received,
                               LPDWORD flags, LPWSAOVERLAPPED overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// AcceptEx: the accept socket must be created and neither bound nor connected (WSAEINVAL), nor
// named by another AcceptEx still waiting (WSAEINVAL, and connect on it too); each address
// length must be at least sizeof(sockaddr_in) + 16; no OVERLAPPED is ERROR_INVALID_PARAMETER. With a receive length the accept completes
// once the first bytes arrived (or the peer closed), with their count. The address blocks are
// this layer's own layout, read by GetAcceptExSockaddrs. SO_UPDATE_ACCEPT_CONTEXT and
// SO_UPDATE_CONNECT_CONTEXT are accepted; the socket calls work on the new connection without
// them (Windows requires them first).
KESTRUM_API BOOL WINAPI AcceptEx(SOCKET listener, SOCKET acceptSocket, LPVOID buffer,
                                 DWORD receiveLength, DWORD localAddressLength,
                                 DWORD remoteAddressLength, LPDWORD received, LPOVERLAPPED overlapped);
KESTRUM_API void WINAPI GetAcceptExSockaddrs(LPVOID buffer, DWORD receiveLength,
                                             DWORD localAddressLength, DWORD remoteAddressLength,
                                             struct sockaddr** local, LPINT localLength,
                                             struct sockaddr** remote, LPINT remoteLength);
// Ends the operations still pending on a socket (all, or the one with that OVERLAPPED) with
// ERROR_OPERATION_ABORTED; their packets are queued before it returns (Windows may queue them a
// little later). FALSE with ERROR_NOT_FOUND when none was pending: file operations here never
// are, as they complete inside their call.
KESTRUM_API BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped);

// Without an OVERLAPPED these are the blocking calls; completion routines are not offered.
KESTRUM_API int WINAPI WSASendTo(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                                 const struct sockaddr* to, int toLength, LPWSAOVERLAPPED overlapped,
                                 LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
KESTRUM_API int WINAPI WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received,
                                   LPDWORD flags, struct sockaddr* from, LPINT fromLength,
                                   LPWSAOVERLAPPED overlapped,
                                   LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// ---- Windows Sockets: WSAIoctl -------------------------------------------------------------------

#define IOC_VOID 0x20000000u
#define IOC_OUT 0x40000000u
#define IOC_IN 0x80000000u
#define IOC_INOUT (IOC_IN | IOC_OUT)
#define SIO_GET_INTERFACE_LIST 0x4004747Fu
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u

// Interface flags of INTERFACE_INFO.
#define IFF_UP 0x00000001
#define IFF_BROADCAST 0x00000002
#define IFF_LOOPBACK 0x00000004
#define IFF_POINTTOPOINT 0x00000008
#define IFF_MULTICAST 0x00000010

struct sockaddr_in6_old {
  short sin6_family;
  u_short sin6_port;
  ULONG sin6_flowinfo;
  BYTE sin6_addr[16];
};

typedef union sockaddr_gen {
  struct sockaddr Address;
  struct sockaddr_in AddressIn;
  struct sockaddr_in6_old AddressIn6;
} sockaddr_gen;

// 76 bytes, as on Windows.
typedef struct _INTERFACE_INFO {
  ULONG iiFlags;
  sockaddr_gen iiAddress;
  sockaddr_gen iiBroadcastAddress;
  sockaddr_gen iiNetmask;
} INTERFACE_INFO, *LPINTERFACE_INFO;

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

#define WSAID_CONNECTEX \
  { 0x25a207b9, 0xddf3, 0x4660, { 0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e } }
#define WSAID_DISCONNECTEX \
  { 0x7fda2e11, 0x8630, 0x436f, { 0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57 } }
#define TF_DISCONNECT 0x01
#define TF_REUSE_SOCKET 0x02

// SIO_GET_INTERFACE_LIST: IPv4 interfaces from the system's table, one record each.
// SIO_GET_EXTENSION_FUNCTION_POINTER: ConnectEx and DisconnectEx; another identifier fails with
// WSAEINVAL. ConnectEx needs a bound socket (WSAEINVAL otherwise) and an OVERLAPPED
// (ERROR_INVALID_PARAMETER), takes its send data during the call, and reports a refused connect
// through its packet (ERROR_CONNECTION_REFUSED), never at once. DisconnectEx shuts the connection
// down at once (a later send fails with WSAESHUTDOWN); with an OVERLAPPED it still returns FALSE
// with WSA_IO_PENDING and completes by its packet; with TF_REUSE_SOCKET the socket is left fresh and unbound, ready for AcceptEx or
// a bind and ConnectEx. FIONBIO and FIONREAD as ioctlsocket. Another code fails with
// WSAEOPNOTSUPP. With an OVERLAPPED a control done at once returns 0 and still queues a 0-byte
// packet, a code not offered pends (WSA_IO_PENDING) and completes with ERROR_NOT_SUPPORTED, and a
// failure leaves *returned as it was. Completion routines are not offered (WSAEOPNOTSUPP).
KESTRUM_API int WINAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out,
                                DWORD outLength, LPDWORD returned, LPWSAOVERLAPPED overlapped,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// ---- Windows Sockets: event objects and network events ---------------------------------------------
// WSA events are manual-reset events. WSAEventSelect makes the socket non-blocking and follows
// Winsock's recording rules: each network event is recorded once and signals the event; FD_READ
// is re-enabled by the next receive call (an overlapped one too), FD_OOB by a receive of
// MSG_OOB, FD_WRITE by a send failing with WSAEWOULDBLOCK, FD_ACCEPT by accept, FD_CONNECT by
// connect; FD_CONNECT and FD_CLOSE are recorded once with their error codes (a reset peer closes
// with WSAECONNABORTED). A socket connected before it is selected reports FD_CONNECT and
// FD_WRITE; an accepted one reports no FD_CONNECT. A new WSAEventSelect does not record again
// what was already reported and not re-enabled, and keeps what was recorded and not yet
// enumerated. shutdown(SD_RECEIVE or SD_BOTH) on the socket ends its FD_READ and FD_CLOSE.
// WSAEnumNetworkEvents reports and clears the recorded events of the selection in force, writes
// the error slots of those only, and resets the event. Deviation: more data, a further
// connection or urgent byte arriving before the re-enabling call records nothing more (Windows
// records it again).

#define WSA_MAXIMUM_WAIT_EVENTS MAXIMUM_WAIT_OBJECTS
#define WSA_WAIT_EVENT_0 WAIT_OBJECT_0
#define WSA_WAIT_TIMEOUT WAIT_TIMEOUT
#define WSA_WAIT_FAILED WAIT_FAILED
#define WSA_INFINITE INFINITE

KESTRUM_API WSAEVENT WINAPI WSACreateEvent();
KESTRUM_API BOOL WINAPI WSACloseEvent(WSAEVENT event);
KESTRUM_API BOOL WINAPI WSASetEvent(WSAEVENT event);
KESTRUM_API BOOL WINAPI WSAResetEvent(WSAEVENT event);
KESTRUM_API int WINAPI WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
KESTRUM_API int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events);
KESTRUM_API DWORD WINAPI WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                                  DWORD milliseconds, BOOL alertable);

// ---- Windows and messages ------------------------------------------------------------------------
// Each thread has a message queue, made on its first message call or window. A window belongs to
// the thread that created it; PostMessageA queues to that thread (a null window: to the calling
// thread). GetMessageA returns posted messages first in order, then WM_TIMER for a due timer; at
// most one WM_TIMER per timer is pending, and KillTimer withdraws it. A thread's windows and
// timers go when it ends. Deviations: no creation or destruction messages (WM_CREATE, WM_DESTROY)
// reach the window procedure; parent, menu, position and size are accepted and not kept; timers
// need a window (thread timers are not offered); a queue holds at most 10000 posted messages
// (ERROR_NOT_ENOUGH_QUOTA), as Windows's default quota.

#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_TIMER_ID 1402L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

typedef uintptr_t UINT_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef LRESULT(CALLBACK* WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void(CALLBACK* TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD tickCount);

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA;

#define WM_NULL 0x0000
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define COLOR_WINDOW 5
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define CW_USEDEFAULT ((int)0x80000000)
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu
inline constexpr LONG MAKELONG(unsigned low, unsigned high) {
  return (LONG)((low & 0xffffu) | ((high & 0xffffu) << 16));
}

// The calling process's module for a null name; other modules are not known (ERROR_MOD_NOT_FOUND).
KESTRUM_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
// Class names compare without regard to case; a name already registered fails with
// ERROR_CLASS_ALREADY_EXISTS.
KESTRUM_API ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass);
KESTRUM_API HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName,
                                        DWORD style, int x, int y, int width, int height,
                                        HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the owning thread may destroy a window (ERROR_ACCESS_DENIED otherwise); its timers and
// the messages posted to it go with it.
KESTRUM_API BOOL WINAPI DestroyWindow(HWND window);
KESTRUM_API BOOL WINAPI IsWindow(HWND window);
// WM_CLOSE destroys the window; every other message gives 0.
KESTRUM_API LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
KESTRUM_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for a message of the calling thread's queue (of `window` only when non-null; within
// [filterMin, filterMax] unless both are 0). 0 for WM_QUIT, -1 for an invalid window.
KESTRUM_API BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// No keyboard messages exist here, so nothing is translated: always FALSE.
KESTRUM_API BOOL WINAPI TranslateMessage(const MSG* message);
// Calls the window procedure of the message's window (a WM_TIMER with a timer procedure: that
// procedure); a message of another thread's window, or of none, is not dispatched (0).
KESTRUM_API LRESULT WINAPI DispatchMessageA(const MSG* message);
// Sets or replaces timer `id` of the window; the period is clamped to
// [USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM]. Returns the id (1 for id 0), 0 on failure.
KESTRUM_API UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
KESTRUM_API BOOL WINAPI KillTimer(HWND window, UINT_PTR id);
#define RegisterClass RegisterClassA
#define CreateWindowEx CreateWindowExA
#define DefWindowProc DefWindowProcA
#define PostMessage PostMessageA
#define GetMessage GetMessageA
#define DispatchMessage DispatchMessageA
#define GetModuleHandle GetModuleHandleA

// printf formatting, as user32 does it: the text is cut to 1024 characters, and the terminator
// follows them (so up to 1025 bytes are written). Returns the number of characters stored. Deviation: the C library formats, so
// floating-point conversions work here and not on Windows.
KESTRUM_API int wsprintfA(LPSTR buffer, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
#define wsprintf wsprintfA

// ---- Windows Sockets: asynchronous host lookup -----------------------------------------------------
// WSAAsyncGetHostByName looks the name up off the caller's thread through the system resolver
// (hosts file, then DNS, as the system is configured) and posts `message` to `window` with
// wParam the request's handle and lParam WSAMAKEASYNCREPLY(length, error): on success the host
// entry is laid out in the caller's buffer and length is the bytes it takes; WSAENOBUFS with the
// length needed when the buffer is too small; else 11001 to 11004 as the resolver answered
// (host not found, try again, no recovery, no data). The buffer is never written past its length,
// nor once WSACancelAsyncRequest has succeeded; a cancelled request posts nothing. Lookups run
// on a small shared pool of threads; at most 1024 requests may be outstanding (WSAENOBUFS).

#define MAXGETHOSTSTRUCT 1024

struct hostent {  // the Windows layout: short type and length
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
typedef struct hostent HOSTENT;

inline constexpr LONG WSAMAKEASYNCREPLY(unsigned length, unsigned error) { return MAKELONG(length, error); }
inline constexpr WORD WSAGETASYNCBUFLEN(LPARAM reply) { return LOWORD((DWORD_PTR)reply); }
inline constexpr WORD WSAGETASYNCERROR(LPARAM reply) { return HIWORD((DWORD_PTR)reply); }

KESTRUM_API HANDLE WINAPI WSAAsyncGetHostByName(HWND window, UINT message, const char* name,
                                                char* buffer, int bufferLength);
// 0 on success; SOCKET_ERROR with WSAEALREADY once the request has completed or been cancelled,
// WSAEINVAL for a handle never given out.
KESTRUM_API int WINAPI WSACancelAsyncRequest(HANDLE request);

// ---- Windows Sockets: select ----------------------------------------------------------------------
// fd_set is Winsock's: a count and up to FD_SETSIZE SOCKET values, any value (descriptors above
// 1023 included). The C library's bit-mask fd_set and its macros, which every C++ unit sees
// through <cstdlib>, are replaced by these names. timeval is the C library's, whose fields are
// Winsock's. nfds is ignored. Readable: data, end of stream, a reset, a pending accept; writable:
// a connected stream socket (or datagram socket) with room; except: a failed connect (a refused
// blocking one too) and urgent data not read inline (SO_OOBINLINE). getsockopt(SO_ERROR) gives
// the error of a failed non-blocking connect and keeps it until a connect succeeds. Sets are
// rewritten to hold only the ready sockets, each once, and the result counts what they hold: a
// socket listed twice in a set counts once, and one set passed in two roles holds, and counts,
// a socket ready in both once. A null time-out waits
// without limit. All three sets empty (or null) fails with WSAEINVAL, a value that is not a
// socket with WSAENOTSOCK. Deviation: the C library's select stays declared beside this one, so
// a call with three untyped null sets picks that one; pass at least one fd_set pointer.

#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64

typedef struct kestrum_fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} kestrum_fd_set;
#define fd_set kestrum_fd_set
typedef struct timeval TIMEVAL;

KESTRUM_API int WINAPI __WSAFDIsSet(SOCKET s, fd_set* set);
KESTRUM_API int WINAPI select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                              const struct timeval* timeout);

// A value already in the set, or one beyond FD_SETSIZE, is not added.
inline void KestrumFdSetAdd(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) return;
  }
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
// Removes the value and keeps the order of the rest.
inline void KestrumFdSetRemove(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] != s) continue;
    for (u_int j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
    --set->fd_count;
    return;
  }
}
#define FD_SET(fd, set) KestrumFdSetAdd((SOCKET)(fd), (set))
#define FD_CLR(fd, set) KestrumFdSetRemove((SOCKET)(fd), (set))
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (set))
#define FD_ZERO(set) ((void)((set)->fd_count = 0))
