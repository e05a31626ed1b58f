// CURLParser: parsing, building back, cuts at the field sizes, ports beyond 16 bits refused,
// and cuts that keep double-byte characters whole.
#include "client/url_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/url_text.h"

namespace {

struct UrlCase {
  const char* url;
  int valid;
  const char* scheme;
  const char* host;
  unsigned short port;
  const char* path;
  const char* built;  // GetURL after SetURL; "" when not valid
};

const UrlCase kCases[] = {
    {"kvtp://host:8000/live/a", 1, "kvtp", "host", 8000, "/live/a", "kvtp://host:8000/live/a"},
    {"10.0.0.7/x", 1, "kvtp", "10.0.0.7", 0, "/x", "kvtp://10.0.0.7/x"},
    {"srv", 1, "kvtp", "srv", 0, "/", "kvtp://srv/"},
    {"kvtp://host:81", 0, "kvtp", "host", 81, "", ""},
    {"kvtp://host:x/y", 0, "kvtp", "host", 0, "", ""},
    {"kvtp://:80/a", 0, "kvtp", "", 80, "/a", ""},
    {"kvtp://host/a:80", 1, "kvtp", "host", 0, "/a:80", "kvtp://host/a:80"},
    {"://host/a", 1, "", "host", 0, "/a", "host/a"},
    {"http://example.org:0/", 1, "http", "example.org", 0, "/", "http://example.org/"},
    {"h:65535/p", 1, "kvtp", "h", 65535, "/p", "kvtp://h:65535/p"},
    {"h:00000000000000000000000000080/p", 1, "kvtp", "h", 80, "/p", "kvtp://h:80/p"},
    // A number above 65535 is no port: refused, and not taken modulo 2^16.
    {"h:65536/p", 0, "kvtp", "h", 0, "", ""},
    {"http://host:65616/p", 0, "http", "host", 0, "", ""},
    {"h:655350/p", 0, "kvtp", "h", 0, "", ""},
    {"h:4294967296/p", 0, "kvtp", "h", 0, "", ""},
    {"h:4294967377/p", 0, "kvtp", "h", 0, "", ""},  // 2^32 + 81
    {"h:99999999999999999999/p", 0, "kvtp", "h", 0, "", ""},
    {"h:100000000000000000000000012345/p", 0, "kvtp", "h", 0, "", ""},
    {"h:65536", 0, "kvtp", "h", 0, "", ""},
    {"h:/p", 1, "kvtp", "h", 0, "/p", "kvtp://h/p"},
    // "://" after the first '/' belongs to the path, not to a scheme.
    {"host/a://b", 1, "kvtp", "host", 0, "/a://b", "kvtp://host/a://b"},
    {"a:b://c/d", 1, "a:b", "c", 0, "/d", "a:b://c/d"},
    {"x://", 0, "x", "", 0, "/", ""},
    {"", 0, "kvtp", "", 0, "/", ""},
    {"/only/path", 0, "kvtp", "", 0, "/only/path", ""},
};

class UrlCases : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlCases, ParseAndBuild) {
  const UrlCase& c = GetParam();
  CURLParser parser;
  EXPECT_EQ(c.valid, parser.SetURL(c.url));
  EXPECT_EQ(c.valid, parser.IsValid());
  EXPECT_STREQ(c.scheme, parser.GetProtocol());
  EXPECT_STREQ(c.host, parser.GetHostName());
  EXPECT_EQ(c.port, parser.GetPort());
  EXPECT_STREQ(c.path, parser.GetURLPath());
  char built[807];
  std::memset(built, 'x', sizeof built);
  EXPECT_EQ(c.valid, parser.GetURL(built));
  EXPECT_STREQ(c.built, built);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlCases, ::testing::ValuesIn(kCases));

TEST(UrlParser, FreshObjectIsInvalidAndBuildsNothing) {
  CURLParser parser;
  char built[807] = "junk";
  EXPECT_EQ(0, parser.IsValid());
  EXPECT_EQ(0, parser.GetURL(built));
  EXPECT_STREQ("", built);
  EXPECT_STREQ("", parser.GetProtocol());
  EXPECT_EQ(0, parser.GetPort());
}

TEST(UrlParser, FieldsAreCutAtTheirSizes) {
  const std::string scheme(40, 's'), host(300, 'h'), path = "/" + std::string(600, 'p');
  CURLParser parser;
  EXPECT_EQ(1, parser.SetURL((scheme + "://" + host + ":7" + path).c_str()));
  EXPECT_EQ(scheme.substr(0, 31), parser.GetProtocol());
  EXPECT_EQ(host.substr(0, 255), parser.GetHostName());
  EXPECT_EQ(7, parser.GetPort());
  EXPECT_EQ(path.substr(0, 511), parser.GetURLPath());

  // A bare host name is cut the same way.
  EXPECT_EQ(1, parser.SetURL(host.c_str()));
  EXPECT_EQ(host.substr(0, 255), parser.GetHostName());

  // The setters too.
  parser.SetProtocol(scheme.c_str());
  parser.SetHostName(host.c_str());
  parser.SetURLPath(path.c_str());
  EXPECT_EQ(31u, std::strlen(parser.GetProtocol()));
  EXPECT_EQ(255u, std::strlen(parser.GetHostName()));
  EXPECT_EQ(511u, std::strlen(parser.GetURLPath()));
}

TEST(UrlParser, LongestUrlFillsTheDocumentedBufferExactly) {
  CURLParser parser;
  parser.SetProtocol(std::string(31, 's').c_str());
  parser.SetHostName(std::string(255, 'h').c_str());
  parser.SetPort(65535);
  parser.SetURLPath(("/" + std::string(510, 'p')).c_str());
  char built[807 + 16];
  std::memset(built, 0x5A, sizeof built);
  ASSERT_EQ(1, parser.GetURL(built));
  EXPECT_EQ(806u, std::strlen(built));
  EXPECT_EQ(806u, kestrum::url::kLongestUrl);
  for (size_t i = 807; i < sizeof built; ++i) ASSERT_EQ(0x5A, built[i]) << "written past 807 at " << i;
  EXPECT_EQ(std::string(31, 's') + "://" + std::string(255, 'h') + ":65535/", std::string(built, 296));
}

TEST(UrlParser, SettersBuildWhatTheyAreGivenAndRefuseNull) {
  CURLParser parser;
  parser.SetHostName("srv");
  parser.SetURLPath("/x");
  parser.SetPort(9);
  char built[807];
  ASSERT_EQ(1, parser.GetURL(built));
  EXPECT_STREQ("srv:9/x", built);  // no scheme until one is set

  parser.SetProtocol(nullptr);
  parser.SetHostName(nullptr);
  parser.SetURLPath(nullptr);
  EXPECT_EQ(0, parser.SetURL(nullptr));
  EXPECT_EQ(0, parser.GetURL(nullptr));
  EXPECT_STREQ("srv", parser.GetHostName());
  EXPECT_STREQ("/x", parser.GetURLPath());
  EXPECT_EQ(9, parser.GetPort());
}

TEST(UrlParser, CopiesAreIndependentValues) {
  CURLParser a;
  ASSERT_EQ(1, a.SetURL("kvtp://one:1/a"));
  CURLParser b(a);
  ASSERT_EQ(1, a.SetURL("other:2/b"));
  EXPECT_STREQ("one", b.GetHostName());
  EXPECT_EQ(1, b.GetPort());
  b = a;
  EXPECT_STREQ("other", b.GetHostName());
}

// Shift_JIS lead bytes: 0x81-0x9F and 0xE0-0xFC.
bool ShiftJisLead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

struct ParsedFields {
  char scheme[kestrum::url::kSchemeSize];
  char host[kestrum::url::kHostSize];
  unsigned short port;
  char path[kestrum::url::kPathSize];
  kestrum::url::Fields Fields() { return {scheme, host, &port, path}; }
};

TEST(UrlText, DoubleByteCharactersAreNeverSplitAndTheirTrailBytesAreNotSeparators) {
  // A host of 127 two-byte characters and one byte: cut at 255 bytes would split the 128th
  // character, so the cut keeps 254 bytes.
  std::string host = "a";
  for (int i = 0; i < 127; ++i) host += "\x83\x41";
  host += "\x83\x41";
  ParsedFields f;
  ASSERT_TRUE(kestrum::url::ParseUrl((host + "/p").c_str(), f.Fields(), &ShiftJisLead));
  EXPECT_EQ(host.substr(0, 255), std::string(f.host));  // 1 + 127 * 2 = 255 bytes fit
  std::string even;
  for (int i = 0; i < 128; ++i) even += "\x83\x41";
  ASSERT_TRUE(kestrum::url::ParseUrl((even + "/p").c_str(), f.Fields(), &ShiftJisLead));
  EXPECT_EQ(even.substr(0, 254), std::string(f.host));

  // Trail bytes equal to ':' or '/' (not in Shift_JIS itself, but possible in other
  // double-byte code pages) do not end a field.
  ASSERT_TRUE(kestrum::url::ParseUrl("k\x81:s://h\x81/x:5/p\x81/", f.Fields(), &ShiftJisLead));
  EXPECT_STREQ("k\x81:s", f.scheme);
  EXPECT_STREQ("h\x81/x", f.host);
  EXPECT_EQ(5, f.port);
  EXPECT_STREQ("/p\x81/", f.path);

  // Without lead bytes the same bytes split at the ':'.
  ASSERT_TRUE(kestrum::url::ParseUrl("h\x81:x/p", f.Fields(), &ShiftJisLead));
  EXPECT_STREQ("h\x81:x", f.host);
  ASSERT_FALSE(kestrum::url::ParseUrl("h\x81:x/p", f.Fields(), nullptr));
  EXPECT_STREQ("h\x81", f.host);

  char field[4];
  EXPECT_EQ(3u, kestrum::url::CopyField(field, sizeof field, "a\x83\x41", &ShiftJisLead));
  EXPECT_EQ(3u, kestrum::url::CopyField(field, sizeof field, "a\x83\x41\x83\x41", &ShiftJisLead));
  EXPECT_EQ(2u, kestrum::url::CopyField(field, sizeof field, "ab\x83\x41", &ShiftJisLead));
  EXPECT_STREQ("ab", field);
}

}  // namespace
