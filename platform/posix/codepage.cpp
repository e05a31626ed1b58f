// Code-page conversions: the ANSI code page (Windows-1252) and UTF-8, one wchar_t per code point.
#include <cstring>

#include "platform/posix/internal.h"

namespace {

// Windows-1252 bytes 0x80..0x9F; the five undefined ones map to the same code point, as Windows does.
const char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t FromCp1252(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

// -1 when the code point has no byte in Windows-1252.
int ToCp1252(char32_t code) {
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<int>(code);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == code) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 sequence; invalid input yields U+FFFD and advances one byte.
char32_t DecodeUtf8(const unsigned char* s, int n, int& used) {
  const unsigned char b = s[0];
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  used = 1;
  if (extra < 0 || extra >= n) return extra == 0 ? b : 0xFFFD;
  if (extra == 0) return b;
  char32_t code = b & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (s[i] & 0x3F);
  }
  used = extra + 1;
  return code;
}

int EncodeUtf8(char32_t code, char* out) {
  if (code < 0x80) { out[0] = static_cast<char>(code); return 1; }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

}  // namespace

using kestrum::platform::SetError;

int WINAPI MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int textLength, LPWSTR wide,
                               int wideLength) {
  if (!KnownCodePage(codePage) || text == nullptr || textLength == 0 || wideLength < 0 ||
      (wideLength > 0 && wide == nullptr)) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int length = textLength < 0 ? static_cast<int>(std::strlen(text)) + 1 : textLength;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  int written = 0;
  for (int i = 0; i < length;) {
    int used = 1;
    const char32_t code = codePage == CP_UTF8 ? DecodeUtf8(bytes + i, length - i, used) : FromCp1252(bytes[i]);
    i += used;
    if (wideLength > 0) {
      if (written == wideLength) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      wide[written] = static_cast<wchar_t>(code);
    }
    ++written;
  }
  return written;
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideLength, LPSTR text,
                               int textLength, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!KnownCodePage(codePage) || wide == nullptr || wideLength == 0 || textLength < 0 ||
      (textLength > 0 && text == nullptr) ||
      (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int length = wideLength < 0 ? static_cast<int>(std::wcslen(wide)) + 1 : wideLength;
  const char fallback = defaultChar != nullptr ? *defaultChar : '?';
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  int written = 0;
  for (int i = 0; i < length; ++i) {
    char bytes[4];
    int count = 1;
    const auto code = static_cast<char32_t>(wide[i]);
    if (codePage == CP_UTF8) {
      count = EncodeUtf8(code > 0x10FFFF ? 0xFFFD : code, bytes);
    } else {
      const int byte = ToCp1252(code);
      if (byte < 0 && usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
      bytes[0] = byte < 0 ? fallback : static_cast<char>(byte);
    }
    if (textLength > 0) {
      if (written + count > textLength) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(text + written, bytes, count);
    }
    written += count;
  }
  return written;
}
