/// @file
/// One IPv4 address with a port, held exactly as the platform's sockaddr_in.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// One IPv4 address and port, held as a sockaddr_in: addresses in network byte order, ports in
/// host order at the interface. A plain value with no locking; one thread uses an object at a
/// time. Results are 1 for success and 0 for failure unless said otherwise.
class KESTRUM_API CIpAddress {
 public:
  /// The address 0.0.0.0 (any) with port 0.
  CIpAddress();
  /// A copy of the whole structure.
  CIpAddress(const CIpAddress& other);
  /// The structure copied unchanged, its family included.
  CIpAddress(const sockaddr_in& address);
  /// @param addr the IPv4 address in network order, stored unchanged (its low 32 bits).
  /// @param port the port in host order.
  CIpAddress(unsigned long addr, unsigned short port);
  /// @param text a dotted quad (or a shorter BSD form), parsed with inet_addr: text that is no
  ///   address gives 255.255.255.255.
  /// @param port the port in host order.
  CIpAddress(const char* text, unsigned short port);
  /// @param text a dotted quad in wide characters, parsed as CSocketUtils::StringToIPAddr does.
  /// @param port the port in host order.
  CIpAddress(const wchar_t* text, unsigned short port);
  virtual ~CIpAddress();

  /// Copies the whole structure.
  CIpAddress& operator=(const CIpAddress& other);

  /// Copies the structure out. @return 1.
  int GetSockAddr(sockaddr_in& address) const;
  /// Copies the structure in unchanged (no family check). @return 1.
  int SetSockAddr(const sockaddr_in& address);

  /// @return the IPv4 address in network order.
  unsigned long GetIpAddress() const;
  /// Stores @p addr (network order) unchanged. @return 1.
  int SetIpAddress(unsigned long addr);
  /// @return the port in host order.
  unsigned short GetPort() const;
  /// Stores @p port (host order). @return 1.
  int SetPort(unsigned short port);

  /// Stores the address parsed from @p text with inet_addr. @return 1.
  int SetAddressString(const char* const text);
  /// Stores the address parsed from @p text as CSocketUtils::StringToIPAddr does, and returns 0,
  /// as the original interface does.
  int SetAddressString(const wchar_t* const text);

  /// Writes the dotted quad of the address.
  /// @param buf where the text and its terminator go; null asks for the length needed.
  /// @param len in: the room in @p buf, in characters; out: the length needed, terminator
  ///   included (at most 16).
  /// @return 1; 0 when @p len is too small, with @p len left alone.
  int GetAddressString(char* buf, unsigned long& len) const;
  /// The same as the narrow form, in wide characters (@p len counts wide characters).
  int GetAddressString(wchar_t* buf, unsigned long& len) const;

  /// @return non-zero when the top address bit is 0.
  int IsClassA() const;
  /// @return non-zero when the top two address bits are 10.
  int IsClassB() const;
  /// @return non-zero when the top three address bits are 110 (the name is the original's).
  int IsCalssC() const;
  /// @return non-zero when the top four address bits are 1110 (224.0.0.0/4).
  int IsClassD() const;
  /// @return non-zero for a multicast address, as IsClassD.
  int IsMulticastAddress() const;
  /// @return non-zero for any address whose last octet is 255.
  int IsBroadcastAddress() const;

  /// The stored structure, for passing to socket calls.
  operator const sockaddr_in&() const;

  /// @return the number of local interfaces, as CSocketUtils::GetNumLocalIPAddrs.
  static int GetNumInterface();
  /// @param addr receives the address (network order) of interface @p index.
  /// @param index 0 to GetNumInterface() - 1.
  /// @return 1; 0 when there is no such interface (@p addr is then 0xFFFFFFFF).
  static int GetInterface(unsigned long& addr, int index);

 protected:
  /// @cond KESTRUM_INTERNAL
  sockaddr_in m_saAddress;
  /// @endcond
};
