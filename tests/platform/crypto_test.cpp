// The MAC call against RFC 4231's HMAC-SHA-256 test vectors, in full and truncated to the 128
// bits that authenticated streams carry (RFC 4868's form); the same vectors hold on every
// platform, which is what lets a Linux sender and a Windows receiver agree.
#include "platform/crypto.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }
Bytes Text(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

struct Vector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;  // hex; RFC 4231 gives only 128 bits for its truncation case
};

std::vector<Vector> Rfc4231() {
  Bytes counting;
  for (uint8_t b = 1; b <= 25; ++b) counting.push_back(b);
  return {
      {"case 1", Repeat(0x0b, 20), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", counting, Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", Repeat(0x0c, 20), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", Repeat(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Repeat(0xaa, 131),
       Text("This is a test using a larger than block-size key and a larger than block-size data."
            " The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(MessageAuthentication, TagsAreTheRfc4231Vectors) {
  for (const Vector& v : Rfc4231()) {
    SCOPED_TRACE(v.name);
    _MAC_KEY* key = CreateMacKey(v.key.data(), v.key.size());
    ASSERT_NE(key, nullptr);
    const std::string want(v.mac);
    const size_t full = want.size() / 2;
    // Whole, in three parts (as a trailer is computed: port, datagram, counter), and again with
    // the same key, which must not remember the message before.
    const size_t a = v.data.size() / 3, b = v.data.size() / 2;
    const _MAC_PART whole[] = {{v.data.data(), v.data.size()}};
    const _MAC_PART split[] = {
        {v.data.data(), a}, {v.data.data() + a, b - a}, {v.data.data() + b, v.data.size() - b}};
    for (int round = 0; round < 2; ++round) {
      uint8_t tag[kMacFullSize] = {};
      ASSERT_TRUE(ComputeMac(key, round == 0 ? whole : split, round == 0 ? 1 : 3, tag, full));
      EXPECT_EQ(Hex(tag, full), want);
      uint8_t truncated[16] = {};
      ASSERT_TRUE(ComputeMac(key, split, 3, truncated, sizeof truncated));
      EXPECT_EQ(Hex(truncated, sizeof truncated), want.substr(0, 32));
    }
    DestroyMacKey(key);
  }
}

TEST(MessageAuthentication, RefusesTagLengthsItCannotGive) {
  const Bytes k = Repeat(1, 16);
  _MAC_KEY* key = CreateMacKey(k.data(), k.size());
  ASSERT_NE(key, nullptr);
  uint8_t tag[kMacFullSize + 1];
  const _MAC_PART part = {k.data(), k.size()};
  EXPECT_FALSE(ComputeMac(key, &part, 1, tag, 0));
  EXPECT_FALSE(ComputeMac(key, &part, 1, tag, kMacFullSize + 1));
  EXPECT_TRUE(ComputeMac(key, &part, 1, tag, kMacFullSize));
  EXPECT_FALSE(ComputeMac(nullptr, &part, 1, tag, 16));
  DestroyMacKey(key);
  DestroyMacKey(nullptr);
}

TEST(SystemRandom, FillsEveryByte) {
  // Four draws of 32 bits, as stream ids are drawn: all different, and over many draws every
  // bit position takes both values.
  uint32_t seen0 = 0, seen1 = 0;
  uint32_t previous = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t value = 0;
    ASSERT_TRUE(FillRandom(&value, sizeof value));
    EXPECT_NE(value, previous);
    previous = value;
    seen1 |= value;
    seen0 |= ~value;
  }
  EXPECT_EQ(seen1, 0xFFFFFFFFu);
  EXPECT_EQ(seen0, 0xFFFFFFFFu);
}

}  // namespace
