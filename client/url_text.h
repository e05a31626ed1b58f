// The byte-level work of CURLParser, with the code page's lead-byte test as a parameter so that
// double-byte code pages can be checked on any system.
#pragma once

#include <cstddef>

namespace kestrum::url {

// True for a byte that starts a double-byte character. Null stands for a code page without
// lead bytes (every byte a character), which takes the fast paths.
using IsLeadByte = bool (*)(unsigned char byte);

// The test of the process's multibyte code page.
IsLeadByte SystemLeadBytes();

constexpr char kDefaultScheme[] = "kvtp";
constexpr size_t kSchemeSize = 32;
constexpr size_t kHostSize = 256;
constexpr size_t kPathSize = 512;
constexpr size_t kLongestUrl = (kSchemeSize - 1) + 3 + (kHostSize - 1) + 6 + (kPathSize - 1);

// Copies the longest prefix of text that fits in size - 1 bytes and splits no character, and
// terminates it. Returns the bytes copied.
size_t CopyField(char* field, size_t size, const char* text, IsLeadByte lead);

struct Fields {
  char* scheme;  // kSchemeSize bytes
  char* host;    // kHostSize bytes
  unsigned short* port;
  char* path;    // kPathSize bytes
};

// Parses url into the fields (cleared first). Returns true when the URL ends in a path after
// a port of at most 65535, if any; the caller adds the host-name test. On false the fields keep
// what was parsed before the fault.
bool ParseUrl(const char* url, const Fields& fields, IsLeadByte lead);

}  // namespace kestrum::url
