#include "client/url_parser.h"

#include <cstdint>
#include <cstring>

#include "client/url_text.h"
#include "platform/platform.h"

namespace kestrum::url {
namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

#if defined(_WIN32)
bool AnsiLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }
#endif

// Bytes of the character that starts at text[i] (text[i] is not the terminator).
inline size_t CharLength(const char* text, size_t i, IsLeadByte lead) {
  return lead != nullptr && lead(static_cast<unsigned char>(text[i])) && text[i + 1] != '\0' ? 2 : 1;
}

// Index of the first ':' or '/' of text, whichever comes first, or kNotFound.
size_t FindSeparator(const char* text, IsLeadByte lead) {
  if (lead == nullptr) {
    const size_t span = std::strcspn(text, ":/");
    return text[span] != '\0' ? span : kNotFound;
  }
  for (size_t i = 0; text[i] != '\0'; i += CharLength(text, i, lead)) {
    if (text[i] == ':' || text[i] == '/') return i;
  }
  return kNotFound;
}

// Index of the ':' of a "://" whose first '/' is the first '/' of text, or kNotFound.
size_t FindSchemeEnd(const char* text, IsLeadByte lead) {
  if (lead == nullptr) {
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr || slash == text || slash[-1] != ':' || slash[1] != '/') return kNotFound;
    return static_cast<size_t>(slash - text) - 1;
  }
  size_t previous = kNotFound;  // where the character before i starts
  for (size_t i = 0; text[i] != '\0'; i += CharLength(text, i, lead)) {
    if (text[i] == '/') {
      const bool colon = previous != kNotFound && previous + 1 == i && text[previous] == ':';
      return colon && text[i + 1] == '/' ? previous : kNotFound;
    }
    previous = i;
  }
  return kNotFound;
}

// Bytes of the longest prefix of text[0, length) within `limit` bytes that splits no character.
size_t CutLength(const char* text, size_t length, size_t limit, IsLeadByte lead) {
  if (length <= limit) return length;
  if (lead == nullptr) return limit;
  size_t i = 0;
  while (i < limit) {
    const size_t step = CharLength(text, i, lead);
    if (i + step > limit) break;
    i += step;
  }
  return i;
}

void CopyCut(char* field, size_t size, const char* text, size_t length, IsLeadByte lead) {
  const size_t copied = CutLength(text, length, size - 1, lead);
  std::memcpy(field, text, copied);
  field[copied] = '\0';
}

}  // namespace

IsLeadByte SystemLeadBytes() {
#if defined(_WIN32)
  // The multibyte code page is the ANSI one; only a double-byte one has lead bytes.
  static const IsLeadByte lead = [] {
    CPINFO info;
    return GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1 ? &AnsiLeadByte : nullptr;
  }();
  return lead;
#else
  return nullptr;  // the ANSI code page here is Windows-1252, one byte per character
#endif
}

size_t CopyField(char* field, size_t size, const char* text, IsLeadByte lead) {
  // Reading one byte past the limit tells whether the text must be cut.
  const size_t copied = CutLength(text, strnlen(text, size), size - 1, lead);
  std::memcpy(field, text, copied);
  field[copied] = '\0';
  return copied;
}

bool ParseUrl(const char* url, const Fields& fields, IsLeadByte lead) {
  fields.scheme[0] = '\0';
  fields.host[0] = '\0';
  *fields.port = 0;
  fields.path[0] = '\0';

  // A scheme ends at "://", and only where that holds the first '/' of the URL: "host/a://b" is
  // a host and a path.
  const char* rest = url;
  const size_t scheme = FindSchemeEnd(url, lead);
  if (scheme != kNotFound) {
    CopyCut(fields.scheme, kSchemeSize, url, scheme, lead);
    rest = url + scheme + 3;
  }
  if (rest == url) std::memcpy(fields.scheme, kDefaultScheme, sizeof kDefaultScheme);

  const size_t separator = FindSeparator(rest, lead);
  if (separator == kNotFound) {
    CopyCut(fields.host, kHostSize, rest, std::strlen(rest), lead);
    fields.path[0] = '/';
    fields.path[1] = '\0';
    return true;
  }
  CopyCut(fields.host, kHostSize, rest, separator, lead);
  const char* cursor = rest + separator;
  if (*cursor == ':') {
    // A number above 65535 names no port: the URL is refused rather than given another
    // port's number. Leading zeros are harmless, however many there are.
    ++cursor;
    uint32_t port = 0;
    while (*cursor >= '0' && *cursor <= '9') {
      port = port * 10 + static_cast<uint32_t>(*cursor - '0');
      if (port > 0xFFFFu) return false;
      ++cursor;
    }
    *fields.port = static_cast<unsigned short>(port);
  }
  if (*cursor != '/') return false;
  CopyCut(fields.path, kPathSize, cursor, std::strlen(cursor), lead);
  return true;
}

}  // namespace kestrum::url

using namespace kestrum;

CURLParser::CURLParser() : m_szProtocol{}, m_szHostName{}, m_wPort(0), m_szURLPath{} {}

int CURLParser::SetURL(const char* url) {
  if (url == nullptr) return 0;
  const url::Fields fields{m_szProtocol, m_szHostName, &m_wPort, m_szURLPath};
  if (!url::ParseUrl(url, fields, url::SystemLeadBytes())) return 0;
  return IsValid();
}

int CURLParser::GetURL(char* buffer) {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  if (!IsValid()) return 0;
  char* cursor = buffer;
  if (m_szProtocol[0] != '\0') {
    const size_t length = std::strlen(m_szProtocol);
    std::memcpy(cursor, m_szProtocol, length);
    std::memcpy(cursor + length, "://", 3);
    cursor += length + 3;
  }
  const size_t host = std::strlen(m_szHostName);
  std::memcpy(cursor, m_szHostName, host);
  cursor += host;
  if (m_wPort != 0) cursor += wsprintfA(cursor, ":%u", static_cast<unsigned>(m_wPort));
  std::memcpy(cursor, m_szURLPath, std::strlen(m_szURLPath) + 1);
  return 1;
}

int CURLParser::IsValid() { return m_szHostName[0] != '\0' && m_szURLPath[0] != '\0' ? 1 : 0; }

const char* CURLParser::GetProtocol() { return m_szProtocol; }
const char* CURLParser::GetHostName() { return m_szHostName; }
unsigned short CURLParser::GetPort() { return m_wPort; }
const char* CURLParser::GetURLPath() { return m_szURLPath; }

void CURLParser::SetProtocol(const char* protocol) {
  if (protocol != nullptr) url::CopyField(m_szProtocol, sizeof m_szProtocol, protocol, url::SystemLeadBytes());
}

void CURLParser::SetHostName(const char* hostName) {
  if (hostName != nullptr) url::CopyField(m_szHostName, sizeof m_szHostName, hostName, url::SystemLeadBytes());
}

void CURLParser::SetPort(unsigned short port) { m_wPort = port; }

void CURLParser::SetURLPath(const char* path) {
  if (path != nullptr) url::CopyField(m_szURLPath, sizeof m_szURLPath, path, url::SystemLeadBytes());
}
