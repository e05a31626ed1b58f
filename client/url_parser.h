// Splits a URL of the form scheme://host:port/path into fixed-size fields and builds it back.
#pragma once

#include "platform/kestrum_api.h"

/// A value with no heap memory and no lock: one thread at a time, or copies per thread.
/// Texts are in the process's multibyte code page; every cut is made in bytes at a character
/// boundary, so a field never ends in half a double-byte character.
class KESTRUM_API CURLParser {
 public:
  CURLParser();
  /// A copy of all the fields.
  CURLParser(const CURLParser& other) = default;
  /// Copies all the fields.
  CURLParser& operator=(const CURLParser& other) = default;

  /// Parses url; 1 when the result has a host name and a path. A URL without "://" before its
  /// first '/' gets the scheme "kvtp"; without a path, the path "/". A port above 65535 is
  /// refused (0), with the port 0 and no path. A null url is refused and changes nothing.
  int SetURL(const char* url);
  /// Writes the URL built from the fields; buffer must hold 807 bytes. 0 with an empty buffer
  /// when the fields are not valid (or buffer is null).
  int GetURL(char* buffer);
  /// @return 1 when the fields have a host name and a path, else 0.
  int IsValid();

  /// @return the scheme ("kvtp" when the URL had none), terminated; never null.
  const char* GetProtocol();
  /// @return the host name, terminated; never null.
  const char* GetHostName();
  /// @return the port, 0 when the URL named none.
  unsigned short GetPort();
  /// @return the path, beginning with '/', terminated; never null.
  const char* GetURLPath();

  /// Copies what fits (31 bytes) and always terminates; null changes nothing.
  void SetProtocol(const char* protocol);
  /// Copies what fits (255 bytes) and terminates; null changes nothing.
  void SetHostName(const char* hostName);
  /// Sets the port (0: none).
  void SetPort(unsigned short port);
  /// Copies what fits (511 bytes) and terminates; null changes nothing.
  void SetURLPath(const char* path);

 protected:
  /// @cond KESTRUM_INTERNAL
  char m_szProtocol[32];
  char m_szHostName[256];
  unsigned short m_wPort;
  char m_szURLPath[512];
  /// @endcond
};
