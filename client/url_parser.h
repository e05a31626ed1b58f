// Splits a URL of the form scheme://host:port/path into fixed-size fields and builds it back.
#pragma once

#include "platform/kestrum_api.h"

// A value with no heap memory and no lock: one thread at a time, or copies per thread.
// Texts are in the process's multibyte code page; every cut is made in bytes at a character
// boundary, so a field never ends in half a double-byte character.
class KESTRUM_API CURLParser {
 public:
  CURLParser();
  CURLParser(const CURLParser& other) = default;
  CURLParser& operator=(const CURLParser& other) = default;

  // Parses url; 1 when the result has a host name and a path. A URL without "://" before its
  // first '/' gets the scheme "kvtp"; without a path, the path "/". A port above 65535 is
  // refused (0), with the port 0 and no path. A null url is refused and changes nothing.
  int SetURL(const char* url);
  // Writes the URL built from the fields; buffer must hold 807 bytes. 0 with an empty buffer
  // when the fields are not valid (or buffer is null).
  int GetURL(char* buffer);
  int IsValid();

  const char* GetProtocol();
  const char* GetHostName();
  unsigned short GetPort();
  const char* GetURLPath();

  // Each copies what fits (31, 255, 511 bytes) and always terminates; null changes nothing.
  void SetProtocol(const char* protocol);
  void SetHostName(const char* hostName);
  void SetPort(unsigned short port);
  void SetURLPath(const char* path);

 protected:
  char m_szProtocol[32];
  char m_szHostName[256];
  unsigned short m_wPort;
  char m_szURLPath[512];
};
