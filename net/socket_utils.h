/// @file
/// Process-wide socket services: Windows Sockets start-up with a reference count, the table of
/// local interface addresses, address text conversions and the connect extension lookup.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

namespace kestrum::testing {
/// Makes the connect and disconnect extension lookups fail (false) or work again (true), and
/// forgets the lookup done so far. Only while no connect runs.
KESTRUM_API void SetExtensionLookupAvailable(bool available);
class ExtensionLookupSwitch;  ///< what the switch above reaches inside CSocketUtils
}  // namespace kestrum::testing

/// Process-wide socket services, static members only. Initialize and Uninitialize run from the
/// library's load and unload and from the application's own start and end, never beside other
/// calls; m_csThreadLock guards the interface table and the shared dotted-quad formatter, so the
/// other operations may be called from any thread. While no Initialize is outstanding the lock
/// does not exist, and every operation that needs it refuses (0, or INADDR_NONE). Addresses are
/// IPv4 in network byte order; results are 1 for success and 0 for failure unless said otherwise.
class KESTRUM_API CSocketUtils {
 public:
  /// Returns the object; the class has no instances.
  CSocketUtils& operator=(const CSocketUtils&) { return *this; }

  /// Starts Windows Sockets (version 2.2), counted: only the first outstanding call starts it.
  /// The library's load runs one; an application may add its own pairs.
  /// @return 1; 0 when Windows Sockets did not start (the count is then back to 0).
  static int Initialize();
  /// Releases one Initialize; the last one empties the interface table and stops Windows
  /// Sockets. Without an outstanding Initialize it does nothing.
  static void Uninitialize();

  /// @return the number of local interfaces that are up, multicast-capable and not loopback,
  ///   filling the table from the system first when it is empty; 0 when there are none.
  static int GetNumLocalIPAddrs();
  /// @param index 0 to GetNumLocalIPAddrs() - 1, in the order the system lists them.
  /// @return that interface's address; INADDR_NONE for an index outside the table.
  static unsigned long GetLocalIPAddr(int index);
  /// Empties the table and queries the system again (interfaces are not followed by themselves).
  /// @return 1 when the query worked; 0 when it failed (the table is then empty).
  static int RefreshLocalInterfaceInfo();
  /// @return 1 when @p addr is in the table, else 0; does not fill an empty table.
  static int IsLocalIPAddr(unsigned long addr);
  /// @return the broadcast address of the interface @p addr, as the system reports it; 0 when
  ///   @p addr is not in the table. Does not fill an empty table.
  static unsigned long GetBroadcastIPAddr(unsigned long addr);
  /// @return non-zero when @p addr is a multicast address (224.0.0.0/4).
  static int IsMulticastIPAddr(unsigned long addr);

  /// @return the address parsed from @p text with inet_addr; INADDR_NONE when it is none.
  static unsigned long StringToIPAddr(const char* text);
  /// @return the address parsed from @p text (converted to the ANSI code page); 0 for null or
  ///   empty text; INADDR_NONE for text longer than 15 ANSI characters or no address.
  static unsigned long StringToIPAddr(const wchar_t* text);
  /// Writes the dotted quad of @p addr with its terminator.
  /// @param addr the address in network order.
  /// @param buf room for 16 characters.
  /// @return 1; 0 for a null @p buf or while Windows Sockets is not started.
  static int IPAddrToString(unsigned long addr, char* buf);
  /// The same in wide characters; @p buf holds 16 of them.
  static int IPAddrToString(unsigned long addr, wchar_t* buf);

  /// Looks ConnectEx and DisconnectEx up, once per process. Thread-safe: the lookup is
  /// published after the pointers it found.
  /// @return 1 once the lookup has run (a pointer may still be null); 0 when its temporary
  ///   socket could not be made (the next call tries again).
  static int InitializeExtensionFunctions();
  /// @return the system's ConnectEx after InitializeExtensionFunctions; null where there is none.
  static LPFN_CONNECTEX GetConnectEx();
  /// @return the system's DisconnectEx after InitializeExtensionFunctions; null where there is
  ///   none.
  static LPFN_DISCONNECTEX GetDisconnectEx();

 protected:
  /// @cond KESTRUM_INTERNAL
  friend class kestrum::testing::ExtensionLookupSwitch;

  static CRITICAL_SECTION m_csThreadLock;
  static int m_nInitializeCount;
  static int m_nNumLocalIPAddrs;
  static DWORD* m_pdwLocalIPAddrs;
  static DWORD* m_pdwBroadcastIPAddrs;
  static int m_bExtFunctionInitialized;
  static LPFN_CONNECTEX m_lpfnConnectEx;
  static LPFN_DISCONNECTEX m_lpfnDisconnectEx;

  /// Queries the system and fills the table; the caller holds m_csThreadLock.
  static int GetLocalInterfaceInfo();
  static void EmptyLocalInterfaceInfo();
  /// @endcond
};
