// Process-wide socket services: Windows Sockets start-up with a reference count, the table of
// local interface addresses, address text conversions and the connect extension lookup.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

namespace kestrum::testing {
// Makes the connect and disconnect extension lookups fail (false) or work again (true), and
// forgets the lookup done so far. Only while no connect runs.
KESTRUM_API void SetExtensionLookupAvailable(bool available);
class ExtensionLookupSwitch;  // what the switch above reaches inside CSocketUtils
}  // namespace kestrum::testing

// Static members only. Initialize and Uninitialize run from the library's load and unload and
// from the application's own start and end, never beside other calls; m_csThreadLock guards the
// interface table and the shared dotted-quad formatter. While no Initialize is outstanding the
// lock does not exist, and every operation that needs it refuses (0, or INADDR_NONE).
class KESTRUM_API CSocketUtils {
 public:
  CSocketUtils& operator=(const CSocketUtils&) { return *this; }

  static int Initialize();
  static void Uninitialize();

  static int GetNumLocalIPAddrs();
  // INADDR_NONE for an index outside the table.
  static unsigned long GetLocalIPAddr(int index);
  static int RefreshLocalInterfaceInfo();
  static int IsLocalIPAddr(unsigned long addr);
  static unsigned long GetBroadcastIPAddr(unsigned long addr);
  static int IsMulticastIPAddr(unsigned long addr);

  static unsigned long StringToIPAddr(const char* text);
  // 0 for null or empty text; INADDR_NONE for text longer than 15 ANSI characters.
  static unsigned long StringToIPAddr(const wchar_t* text);
  // buf must hold 16 characters.
  static int IPAddrToString(unsigned long addr, char* buf);
  static int IPAddrToString(unsigned long addr, wchar_t* buf);

  // Thread-safe: one lookup per process, published after the pointers it found.
  static int InitializeExtensionFunctions();
  static LPFN_CONNECTEX GetConnectEx();
  static LPFN_DISCONNECTEX GetDisconnectEx();

 protected:
  friend class kestrum::testing::ExtensionLookupSwitch;

  static CRITICAL_SECTION m_csThreadLock;
  static int m_nInitializeCount;
  static int m_nNumLocalIPAddrs;
  static DWORD* m_pdwLocalIPAddrs;
  static DWORD* m_pdwBroadcastIPAddrs;
  static int m_bExtFunctionInitialized;
  static LPFN_CONNECTEX m_lpfnConnectEx;
  static LPFN_DISCONNECTEX m_lpfnDisconnectEx;

  // Queries the system and fills the table; the caller holds m_csThreadLock.
  static int GetLocalInterfaceInfo();
  static void EmptyLocalInterfaceInfo();
};
