#include "net/ip_address.h"

#include <cstring>
#include <cwchar>

#include "net/socket_utils.h"

namespace {

void BuildAddress(sockaddr_in& address, unsigned long addr, unsigned short port) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = static_cast<DWORD>(addr);
}

// The address as a host-order number, for the class tests.
unsigned int HostOrder(const sockaddr_in& address) {
  return static_cast<unsigned int>(ntohl(address.sin_addr.s_addr)) & 0xFFFFFFFFu;
}

}  // namespace

CIpAddress::CIpAddress() { BuildAddress(m_saAddress, INADDR_ANY, 0); }

CIpAddress::CIpAddress(const CIpAddress& other) : m_saAddress(other.m_saAddress) {}

CIpAddress::CIpAddress(const sockaddr_in& address) : m_saAddress(address) {}

CIpAddress::CIpAddress(unsigned long addr, unsigned short port) {
  BuildAddress(m_saAddress, addr, port);
}

CIpAddress::CIpAddress(const char* text, unsigned short port) {
  BuildAddress(m_saAddress, CSocketUtils::StringToIPAddr(text), port);
}

CIpAddress::CIpAddress(const wchar_t* text, unsigned short port) {
  BuildAddress(m_saAddress, CSocketUtils::StringToIPAddr(text), port);
}

CIpAddress::~CIpAddress() {}

CIpAddress& CIpAddress::operator=(const CIpAddress& other) {
  m_saAddress = other.m_saAddress;
  return *this;
}

int CIpAddress::GetSockAddr(sockaddr_in& address) const {
  address = m_saAddress;
  return 1;
}

int CIpAddress::SetSockAddr(const sockaddr_in& address) {
  m_saAddress = address;
  return 1;
}

unsigned long CIpAddress::GetIpAddress() const { return m_saAddress.sin_addr.s_addr; }

int CIpAddress::SetIpAddress(unsigned long addr) {
  m_saAddress.sin_addr.s_addr = static_cast<DWORD>(addr);
  return 1;
}

unsigned short CIpAddress::GetPort() const { return ntohs(m_saAddress.sin_port); }

int CIpAddress::SetPort(unsigned short port) {
  m_saAddress.sin_port = htons(port);
  return 1;
}

int CIpAddress::SetAddressString(const char* const text) {
  m_saAddress.sin_addr.s_addr = static_cast<DWORD>(CSocketUtils::StringToIPAddr(text));
  return 1;
}

int CIpAddress::SetAddressString(const wchar_t* const text) {
  m_saAddress.sin_addr.s_addr = static_cast<DWORD>(CSocketUtils::StringToIPAddr(text));
  return 0;
}

int CIpAddress::GetAddressString(char* buf, unsigned long& len) const {
  char text[16];
  if (!CSocketUtils::IPAddrToString(GetIpAddress(), text)) return 0;
  const unsigned long needed = static_cast<unsigned long>(std::strlen(text)) + 1;
  if (buf == nullptr) {
    len = needed;
    return 1;
  }
  if (len < needed) return 0;
  std::memcpy(buf, text, needed);
  len = needed;
  return 1;
}

int CIpAddress::GetAddressString(wchar_t* buf, unsigned long& len) const {
  wchar_t text[16];
  if (!CSocketUtils::IPAddrToString(GetIpAddress(), text)) return 0;
  const unsigned long needed = static_cast<unsigned long>(std::wcslen(text)) + 1;
  if (buf == nullptr) {
    len = needed;
    return 1;
  }
  if (len < needed) return 0;
  std::wmemcpy(buf, text, needed);
  len = needed;
  return 1;
}

int CIpAddress::IsClassA() const { return (HostOrder(m_saAddress) & 0x80000000u) == 0; }

int CIpAddress::IsClassB() const { return (HostOrder(m_saAddress) & 0xC0000000u) == 0x80000000u; }

int CIpAddress::IsCalssC() const { return (HostOrder(m_saAddress) & 0xE0000000u) == 0xC0000000u; }

int CIpAddress::IsClassD() const { return CSocketUtils::IsMulticastIPAddr(GetIpAddress()); }

int CIpAddress::IsMulticastAddress() const { return IsClassD(); }

int CIpAddress::IsBroadcastAddress() const { return (HostOrder(m_saAddress) & 0xFFu) == 0xFFu; }

CIpAddress::operator const sockaddr_in&() const { return m_saAddress; }

int CIpAddress::GetNumInterface() { return CSocketUtils::GetNumLocalIPAddrs(); }

int CIpAddress::GetInterface(unsigned long& addr, int index) {
  addr = CSocketUtils::GetLocalIPAddr(index);
  return addr != INADDR_NONE;
}
