// Fuzzes CURLParser: SetURL then GetURL never reads or writes out of bounds, a built URL parses
// back to the same fields and builds to the same text, and the setters keep their bounds.
// The first input byte picks the mode; the rest is the text. A long run: build it with
// clang++ -fsanitize=fuzzer,address,undefined together with the library's sources.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/url_parser.h"
#include "client/url_text.h"

namespace {

constexpr size_t kBuilt = kestrum::url::kLongestUrl + 1;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Builds into a buffer of exactly the documented size, so that an overrun is caught.
std::string Build(CURLParser& parser) {
  std::unique_ptr<char[]> buffer(new char[kBuilt]);
  const int valid = parser.GetURL(buffer.get());
  const size_t length = std::strlen(buffer.get());
  Check(length < kBuilt);
  Check(valid == parser.IsValid());
  Check(valid != 0 || length == 0);
  return std::string(buffer.get(), length);
}

bool SameFields(CURLParser& a, CURLParser& b) {
  return std::strcmp(a.GetProtocol(), b.GetProtocol()) == 0 &&
         std::strcmp(a.GetHostName(), b.GetHostName()) == 0 && a.GetPort() == b.GetPort() &&
         std::strcmp(a.GetURLPath(), b.GetURLPath()) == 0;
}

void RoundTrip(const std::string& text) {
  CURLParser parser;
  parser.SetURL(text.c_str());
  Check(std::strlen(parser.GetProtocol()) < kestrum::url::kSchemeSize);
  Check(std::strlen(parser.GetHostName()) < kestrum::url::kHostSize);
  Check(std::strlen(parser.GetURLPath()) < kestrum::url::kPathSize);
  const std::string built = Build(parser);
  if (built.empty()) return;

  CURLParser again;
  Check(again.SetURL(built.c_str()) == 1);
  if (parser.GetProtocol()[0] == '\0') {
    // A URL built without a scheme takes the default one when parsed.
    Check(std::strcmp(again.GetProtocol(), kestrum::url::kDefaultScheme) == 0);
    again.SetProtocol("");
  }
  Check(SameFields(parser, again));
  Check(Build(again) == built);
}

void Setters(const std::string& text) {
  // Three pieces, split at the first two zero bytes.
  const size_t first = text.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('\0', first + 1);
  const std::string scheme = text.substr(0, first);
  const std::string host = first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
  const std::string path = second == std::string::npos ? "/" : text.substr(second + 1);
  CURLParser parser;
  parser.SetProtocol(scheme.c_str());
  parser.SetHostName(host.c_str());
  parser.SetURLPath(path.c_str());
  parser.SetPort(static_cast<unsigned short>(text.size() * 2654435761u));
  Build(parser);
}

bool ShiftJisLead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

void DoubleByte(const std::string& text) {
  // Fields of exactly their sizes, on the heap, for the same reason as Build.
  std::unique_ptr<char[]> scheme(new char[kestrum::url::kSchemeSize]);
  std::unique_ptr<char[]> host(new char[kestrum::url::kHostSize]);
  std::unique_ptr<char[]> path(new char[kestrum::url::kPathSize]);
  unsigned short port;
  kestrum::url::ParseUrl(text.c_str(), {scheme.get(), host.get(), &port, path.get()}, &ShiftJisLead);
  Check(std::strlen(scheme.get()) < kestrum::url::kSchemeSize);
  Check(std::strlen(host.get()) < kestrum::url::kHostSize);
  Check(std::strlen(path.get()) < kestrum::url::kPathSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: RoundTrip(text.c_str()); break;  // up to the first zero byte, as a C string
    case 1: Setters(text); break;
    default: DoubleByte(text.c_str()); break;
  }
  return 0;
}
