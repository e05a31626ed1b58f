// One IPv4 address with a port, held exactly as the platform's sockaddr_in.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

// A plain value: addresses in network byte order, ports in host order at the interface.
// No locking; one thread uses an object at a time.
class KESTRUM_API CIpAddress {
 public:
  CIpAddress();
  CIpAddress(const CIpAddress& other);
  CIpAddress(const sockaddr_in& address);
  // addr is already in network order and is stored unchanged (its low 32 bits).
  CIpAddress(unsigned long addr, unsigned short port);
  // Parsed with inet_addr: text that is no address gives 255.255.255.255.
  CIpAddress(const char* text, unsigned short port);
  CIpAddress(const wchar_t* text, unsigned short port);
  virtual ~CIpAddress();

  CIpAddress& operator=(const CIpAddress& other);

  int GetSockAddr(sockaddr_in& address) const;
  int SetSockAddr(const sockaddr_in& address);

  unsigned long GetIpAddress() const;
  int SetIpAddress(unsigned long addr);
  unsigned short GetPort() const;
  int SetPort(unsigned short port);

  int SetAddressString(const char* const text);
  // Stores the address and returns 0, as the original interface does.
  int SetAddressString(const wchar_t* const text);

  // Dotted quad into buf; a null buf asks for the length needed (terminator included).
  int GetAddressString(char* buf, unsigned long& len) const;
  int GetAddressString(wchar_t* buf, unsigned long& len) const;

  int IsClassA() const;
  int IsClassB() const;
  int IsCalssC() const;
  int IsClassD() const;
  int IsMulticastAddress() const;
  // Any address whose last octet is 255.
  int IsBroadcastAddress() const;

  operator const sockaddr_in&() const;

  static int GetNumInterface();
  static int GetInterface(unsigned long& addr, int index);

 protected:
  sockaddr_in m_saAddress;
};
