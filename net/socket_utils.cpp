#include "net/socket_utils.h"

#include <cstring>
#include <new>

#include "platform/platform.h"

CRITICAL_SECTION CSocketUtils::m_csThreadLock;
int CSocketUtils::m_nInitializeCount = 0;
int CSocketUtils::m_nNumLocalIPAddrs = 0;
DWORD* CSocketUtils::m_pdwLocalIPAddrs = nullptr;
DWORD* CSocketUtils::m_pdwBroadcastIPAddrs = nullptr;
int CSocketUtils::m_bExtFunctionInitialized = 0;
LPFN_CONNECTEX CSocketUtils::m_lpfnConnectEx = nullptr;
LPFN_DISCONNECTEX CSocketUtils::m_lpfnDisconnectEx = nullptr;

namespace {

// The interface query starts with room for ten records and doubles while the system reports the
// buffer too small, so that a host with many interfaces still gets its table.
constexpr DWORD kFirstInterfaceRecords = 10;
constexpr DWORD kMaxInterfaceRecords = 1280;

constexpr int kDottedQuadSize = 16;

// Scoped hold of the table lock.
class TableLock {
 public:
  explicit TableLock(CRITICAL_SECTION& section) : m_section(section) {
    EnterCriticalSection(&m_section);
  }
  ~TableLock() { LeaveCriticalSection(&m_section); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

// Serialises the extension lookup and its reset by tests.
class ExtensionLookupLock {
 public:
  ExtensionLookupLock() { EnterCriticalSection(&Section()); }
  ~ExtensionLookupLock() { LeaveCriticalSection(&Section()); }
  ExtensionLookupLock(const ExtensionLookupLock&) = delete;
  ExtensionLookupLock& operator=(const ExtensionLookupLock&) = delete;

 private:
  static CRITICAL_SECTION& Section() {
    static struct Holder {
      Holder() { InitializeCriticalSection(&section); }
      CRITICAL_SECTION section;
    } holder;  // never deleted: lookups may run while the process ends
    return holder.section;
  }
};

bool g_extensionsAvailable = true;  // guarded by ExtensionLookupLock

template <typename Function>
int LookUpExtension(SOCKET s, GUID id, Function& function) {
  DWORD returned = 0;
  function = nullptr;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
               &returned, nullptr, nullptr) == SOCKET_ERROR) {
    function = nullptr;
    return 0;
  }
  return 1;
}

}  // namespace

int CSocketUtils::Initialize() {
  if (m_nInitializeCount++ != 0) return 1;
  InitializeCriticalSection(&m_csThreadLock);
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    Uninitialize();
    return 0;
  }
  return 1;
}

void CSocketUtils::Uninitialize() {
  // An unmatched call finds the count at 0 and must not stop anything a second time.
  if (m_nInitializeCount <= 0) return;
  if (--m_nInitializeCount != 0) return;
  EmptyLocalInterfaceInfo();
  WSACleanup();
  DeleteCriticalSection(&m_csThreadLock);
}

int CSocketUtils::GetNumLocalIPAddrs() {
  if (m_nInitializeCount <= 0) return 0;
  TableLock hold(m_csThreadLock);
  if (m_pdwLocalIPAddrs == nullptr || m_nNumLocalIPAddrs == 0) GetLocalInterfaceInfo();
  return m_nNumLocalIPAddrs;
}

unsigned long CSocketUtils::GetLocalIPAddr(int index) {
  if (m_nInitializeCount <= 0) return INADDR_NONE;
  TableLock hold(m_csThreadLock);
  if (m_pdwLocalIPAddrs == nullptr || m_nNumLocalIPAddrs == 0) GetLocalInterfaceInfo();
  if (m_pdwLocalIPAddrs == nullptr || index < 0 || index >= m_nNumLocalIPAddrs) return INADDR_NONE;
  return m_pdwLocalIPAddrs[index];
}

int CSocketUtils::RefreshLocalInterfaceInfo() {
  if (m_nInitializeCount <= 0) return 0;
  TableLock hold(m_csThreadLock);
  EmptyLocalInterfaceInfo();
  return GetLocalInterfaceInfo();
}

int CSocketUtils::IsLocalIPAddr(unsigned long addr) {
  if (m_nInitializeCount <= 0) return 0;
  const DWORD wanted = static_cast<DWORD>(addr);
  TableLock hold(m_csThreadLock);
  for (int i = 0; i < m_nNumLocalIPAddrs; ++i) {
    if (m_pdwLocalIPAddrs[i] == wanted) return 1;
  }
  return 0;
}

unsigned long CSocketUtils::GetBroadcastIPAddr(unsigned long addr) {
  if (m_nInitializeCount <= 0) return 0;
  const DWORD wanted = static_cast<DWORD>(addr);
  TableLock hold(m_csThreadLock);
  for (int i = 0; i < m_nNumLocalIPAddrs; ++i) {
    if (m_pdwLocalIPAddrs[i] == wanted) return m_pdwBroadcastIPAddrs[i];
  }
  return 0;
}

int CSocketUtils::IsMulticastIPAddr(unsigned long addr) {
  const unsigned int host = static_cast<unsigned int>(ntohl(static_cast<DWORD>(addr)));
  return (host & 0xF0000000u) == 0xE0000000u;
}

unsigned long CSocketUtils::StringToIPAddr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return static_cast<DWORD>(inet_addr(text));
}

unsigned long CSocketUtils::StringToIPAddr(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return 0;
  char narrow[kDottedQuadSize];
  // Fails when the text with its terminator needs more than the buffer.
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr) == 0) {
    return INADDR_NONE;
  }
  return StringToIPAddr(narrow);
}

int CSocketUtils::IPAddrToString(unsigned long addr, char* buf) {
  if (buf == nullptr || m_nInitializeCount <= 0) return 0;
  in_addr address;
  address.s_addr = static_cast<DWORD>(addr);
  // inet_ntoa formats into a buffer that the lock keeps to one caller at a time.
  TableLock hold(m_csThreadLock);
  const char* text = inet_ntoa(address);
  if (text == nullptr) return 0;
  std::strncpy(buf, text, kDottedQuadSize - 1);
  buf[kDottedQuadSize - 1] = '\0';
  return 1;
}

int CSocketUtils::IPAddrToString(unsigned long addr, wchar_t* buf) {
  if (buf == nullptr) return 0;
  char narrow[kDottedQuadSize];
  if (!IPAddrToString(addr, narrow)) return 0;
  return MultiByteToWideChar(CP_ACP, 0, narrow, -1, buf, kDottedQuadSize) != 0;
}

int CSocketUtils::InitializeExtensionFunctions() {
  // Workers of several task queues may connect at once: the flag is published after the
  // pointers, and one lookup runs at a time, so that no caller sees the flag before them.
  if (__atomic_load_n(&m_bExtFunctionInitialized, __ATOMIC_ACQUIRE)) return 1;
  ExtensionLookupLock lock;
  if (m_bExtFunctionInitialized) return 1;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return 0;
  LPFN_CONNECTEX connect = nullptr;
  LPFN_DISCONNECTEX disconnect = nullptr;
  if (g_extensionsAvailable) {
    const GUID connectId = WSAID_CONNECTEX;
    const GUID disconnectId = WSAID_DISCONNECTEX;
    LookUpExtension(s, connectId, connect);
    LookUpExtension(s, disconnectId, disconnect);
  }
  closesocket(s);
  m_lpfnConnectEx = connect;
  m_lpfnDisconnectEx = disconnect;
  __atomic_store_n(&m_bExtFunctionInitialized, 1, __ATOMIC_RELEASE);
  return 1;
}

namespace kestrum::testing {

class ExtensionLookupSwitch {
 public:
  static void Set(bool available) {
    ExtensionLookupLock lock;
    g_extensionsAvailable = available;
    CSocketUtils::m_lpfnConnectEx = nullptr;
    CSocketUtils::m_lpfnDisconnectEx = nullptr;
    __atomic_store_n(&CSocketUtils::m_bExtFunctionInitialized, 0, __ATOMIC_RELEASE);
  }
};

void SetExtensionLookupAvailable(bool available) { ExtensionLookupSwitch::Set(available); }

}  // namespace kestrum::testing

LPFN_CONNECTEX CSocketUtils::GetConnectEx() {
  InitializeExtensionFunctions();
  return m_lpfnConnectEx;
}

LPFN_DISCONNECTEX CSocketUtils::GetDisconnectEx() {
  InitializeExtensionFunctions();
  return m_lpfnDisconnectEx;
}

int CSocketUtils::GetLocalInterfaceInfo() {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return 0;

  INTERFACE_INFO* records = nullptr;
  DWORD returned = 0;
  for (DWORD capacity = kFirstInterfaceRecords; capacity <= kMaxInterfaceRecords; capacity *= 2) {
    records = new (std::nothrow) INTERFACE_INFO[capacity];
    if (records == nullptr) break;
    returned = 0;
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, records,
                 capacity * static_cast<DWORD>(sizeof(INTERFACE_INFO)), &returned, nullptr,
                 nullptr) != SOCKET_ERROR) {
      break;
    }
    const int error = WSAGetLastError();
    delete[] records;
    records = nullptr;
    if (error != WSAEFAULT && error != WSAENOBUFS) break;
  }
  const DWORD count = returned / static_cast<DWORD>(sizeof(INTERFACE_INFO));
  if (records == nullptr || count == 0) {
    delete[] records;
    closesocket(s);
    EmptyLocalInterfaceInfo();
    return 0;
  }

  EmptyLocalInterfaceInfo();
  m_pdwLocalIPAddrs = new (std::nothrow) DWORD[count];
  m_pdwBroadcastIPAddrs = new (std::nothrow) DWORD[count];
  if (m_pdwLocalIPAddrs == nullptr || m_pdwBroadcastIPAddrs == nullptr) {
    EmptyLocalInterfaceInfo();
    delete[] records;
    closesocket(s);
    return 0;
  }
  for (DWORD i = 0; i < count; ++i) {
    const INTERFACE_INFO& record = records[i];
    const ULONG flags = record.iiFlags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    m_pdwLocalIPAddrs[m_nNumLocalIPAddrs] = record.iiAddress.AddressIn.sin_addr.s_addr;
    m_pdwBroadcastIPAddrs[m_nNumLocalIPAddrs] = record.iiBroadcastAddress.AddressIn.sin_addr.s_addr;
    ++m_nNumLocalIPAddrs;
  }
  delete[] records;
  closesocket(s);
  return 1;
}

void CSocketUtils::EmptyLocalInterfaceInfo() {
  m_nNumLocalIPAddrs = 0;
  delete[] m_pdwLocalIPAddrs;
  delete[] m_pdwBroadcastIPAddrs;
  m_pdwLocalIPAddrs = nullptr;
  m_pdwBroadcastIPAddrs = nullptr;
}
