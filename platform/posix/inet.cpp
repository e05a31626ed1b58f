// inet_addr and inet_ntoa with the Winsock behaviour.
#include <cctype>
#include <cstdio>

#include "platform/posix/internal.h"

// The BSD forms a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits) and a (32 bits); each part decimal,
// octal (leading 0) or hexadecimal (0x and at least one digit). The text may end in white space
// followed by anything. As Winsock, a text of one space is 0, and only a null one sets an error.
unsigned long WINAPI inet_addr(const char* text) {
  if (text == nullptr) {
    WSASetLastError(WSAEFAULT);
    return INADDR_NONE;
  }
  if (text[0] == ' ' && text[1] == '\0') return 0;
  if (*text == '\0') return INADDR_NONE;
  uint32_t parts[4];
  int count = 0;
  const char* p = text;
  for (;;) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return INADDR_NONE;
    uint64_t value = 0;
    int base = 10;
    if (*p == '0') {
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return INADDR_NONE;
      }
    }
    for (;; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      int digit;
      if (std::isdigit(c)) digit = c - '0';
      else if (base == 16 && std::isxdigit(c)) digit = (std::tolower(c) - 'a') + 10;
      else break;
      if (digit >= base) return INADDR_NONE;
      value = value * base + digit;
      if (value > 0xFFFFFFFFu) return INADDR_NONE;
    }
    if (count == 4) return INADDR_NONE;
    parts[count++] = static_cast<uint32_t>(value);
    if (*p != '.') break;
    ++p;
  }
  if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) return INADDR_NONE;

  uint32_t host = 0;
  switch (count) {
    case 1: host = parts[0]; break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
      }
      host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  return htonl(host);
}

char* WINAPI inet_ntoa(struct in_addr address) {
  thread_local char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}
