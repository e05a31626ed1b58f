// Trailers of authenticated streams: what a reader accepts of what a writer sealed, and what it
// drops and why.
#include "engine/stream_auth.h"
#include "engine/trailer_sealer.h"
#include "engine/trailer_verifier.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrum {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes KeyBytes(uint8_t seed, size_t length = 32) {
  Bytes k(length);
  for (size_t i = 0; i < length; ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

struct Sealed {
  Bytes datagram;
  uint16_t port;
};

class StreamAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes k = KeyBytes(1);
    ASSERT_TRUE(m_Key.Set(k.data(), k.size()));
    ASSERT_TRUE(m_Writer.Open(m_Key));
    ASSERT_TRUE(m_Reader.Open(m_Key, 2));
  }
  Sealed Seal(const Bytes& body, uint16_t port = 8000) {
    Bytes d = body;
    d.resize(body.size() + kTrailerSize);
    EXPECT_EQ(m_Writer.Seal(d.data(), body.size(), port), d.size());
    return {d, port};
  }
  TrailerVerdict Check(const Sealed& s, const CIpAddress& from = CIpAddress("10.0.0.1", 4000)) {
    size_t length = 0;
    const TrailerVerdict v = m_Reader.Check(s.datagram.data(), s.datagram.size(), s.port, from, &length);
    if (v == TrailerVerdict::kAccepted) {
      EXPECT_EQ(length, s.datagram.size() - kTrailerSize);
    }
    return v;
  }

  CStreamKey m_Key;
  CTrailerWriter m_Writer;
  CTrailerReader m_Reader;
};

TEST_F(StreamAuth, KeysOf16To64BytesOnly) {
  CStreamKey key;
  for (size_t length : {0u, 1u, 15u, 65u, 200u}) {
    const Bytes k = KeyBytes(3, length == 0 ? 1 : length);
    EXPECT_FALSE(key.Set(k.data(), length)) << length;
  }
  for (size_t length : {16u, 64u}) {
    const Bytes k = KeyBytes(3, length);
    EXPECT_TRUE(key.Set(k.data(), length)) << length;
    EXPECT_EQ(key.Length(), length);
  }
  EXPECT_TRUE(key.Set(nullptr, 0));
  EXPECT_FALSE(key.IsSet());
  CTrailerWriter writer;
  EXPECT_FALSE(writer.Open(key)) << "no key, no trailers";
}

TEST_F(StreamAuth, WhatWasSealedPassesOnceAndNothingElse) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Sealed good = Seal(body);
  struct Case {
    const char* name;
    Sealed datagram;
    TrailerVerdict verdict;
  };
  Sealed flipped = good, otherPort = good, shortened = good, counterChanged = good;
  flipped.datagram[3] ^= 1;
  otherPort.port = 8001;
  shortened.datagram.resize(kTrailerSize - 1);
  counterChanged.datagram[body.size()] ^= 1;
  Bytes otherKeyBytes = KeyBytes(9);
  CStreamKey otherKey;
  ASSERT_TRUE(otherKey.Set(otherKeyBytes.data(), otherKeyBytes.size()));
  CTrailerWriter otherWriter;
  ASSERT_TRUE(otherWriter.Open(otherKey));
  Sealed foreign{body, 8000};
  foreign.datagram.resize(body.size() + kTrailerSize);
  otherWriter.Seal(foreign.datagram.data(), body.size(), 8000);
  Sealed plain{body, 8000};
  plain.datagram.resize(body.size() + kTrailerSize, 0);

  const Case cases[] = {
      {"a byte of the datagram changed", flipped, TrailerVerdict::kBadTag},
      {"sent to another port", otherPort, TrailerVerdict::kBadTag},
      {"its counter changed", counterChanged, TrailerVerdict::kBadTag},
      {"another key", foreign, TrailerVerdict::kBadTag},
      {"no trailer", plain, TrailerVerdict::kBadTag},
      {"too short for a trailer", shortened, TrailerVerdict::kMissing},
      {"as sealed", good, TrailerVerdict::kAccepted},
      {"the same again", good, TrailerVerdict::kReplayed},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.datagram), c.verdict) << c.name;
}

TEST_F(StreamAuth, ReplayWindowIsPerSourceAnd1024Counters) {
  std::vector<Sealed> sealed;
  for (int i = 0; i < 1100; ++i) sealed.push_back(Seal(Bytes(20, static_cast<uint8_t>(i))));
  const CIpAddress a("10.0.0.1", 4000), b("10.0.0.2", 4000);
  // Out of order within the window: each once.
  EXPECT_EQ(Check(sealed[5], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[3], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[4], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[3], a), TrailerVerdict::kReplayed);
  // Another source has a window of its own.
  EXPECT_EQ(Check(sealed[3], b), TrailerVerdict::kAccepted);
  // Far ahead: what is now more than 1023 behind is refused, what is within is taken once.
  EXPECT_EQ(Check(sealed[1030], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[6], a), TrailerVerdict::kReplayed);
  EXPECT_EQ(Check(sealed[7], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[7], a), TrailerVerdict::kReplayed);
  EXPECT_EQ(Check(sealed[5], a), TrailerVerdict::kReplayed);
  // Sliding by less than the window forgets nothing still in it.
  EXPECT_EQ(Check(sealed[1040], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[1030], a), TrailerVerdict::kReplayed);
  EXPECT_EQ(Check(sealed[1035], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[100], a), TrailerVerdict::kAccepted);
  EXPECT_EQ(Check(sealed[100], a), TrailerVerdict::kReplayed);
}

TEST_F(StreamAuth, CountersNeverRepeatAcrossStreamsOfOneKey) {
  // Each stream starts its counter at a random point: a capture of one stream does not replay
  // as another's.
  Bytes first(40), second(40);
  ASSERT_EQ(m_Writer.Seal(first.data(), 16, 8000), 40u);
  ASSERT_TRUE(m_Writer.Open(m_Key));
  ASSERT_EQ(m_Writer.Seal(second.data(), 16, 8000), 40u);
  EXPECT_NE(memcmp(first.data() + 16, second.data() + 16, kTrailerCounterSize), 0);
}

// A datagram kept as a header, a payload elsewhere and a trailer apart goes on the wire as the
// three one after another: those bytes are what a whole copy of the same datagram sealed with
// the same counter gives, and the reader accepts them.
TEST_F(StreamAuth, ADatagramSealedInPartsIsTheWholeCopySealed) {
  Bytes whole(13 + 1400);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t split : {size_t{13}, size_t{1}, whole.size()}) {
    SCOPED_TRACE(split);
    uint8_t trailer[kTrailerSize];
    const _MAC_PART parts[] = {{whole.data(), split}, {whole.data() + split, whole.size() - split}};
    ASSERT_TRUE(m_Writer.Seal(parts, split < whole.size() ? 2 : 1, trailer, 8000));
    // The whole copy, sealed under the counter the parts were sealed with.
    Bytes copy = whole;
    copy.resize(whole.size() + kTrailerSize);
    memcpy(copy.data() + whole.size(), trailer, kTrailerCounterSize);
    _MAC_KEY* key = CreateMacKey(m_Key.Data(), m_Key.Length());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(WriteTrailerTag(key, copy.data(), whole.size(), 8000));
    DestroyMacKey(key);

    Bytes wire = whole;
    wire.insert(wire.end(), trailer, trailer + kTrailerSize);
    EXPECT_EQ(wire, copy);
    EXPECT_EQ(Check({wire, 8000}), TrailerVerdict::kAccepted);
  }
}

// Tags made by the sealer's two threads: each datagram posted carries a tag the reader accepts
// once Complete has passed its number, however posts, publishes and completes interleave, also
// for datagrams posted as a header, a payload elsewhere and a trailer apart.
TEST_F(StreamAuth, SealerTagsEveryDatagramBeforeCompleteReturns) {
  struct Pattern {
    const char* name;
    int datagrams;
    int completeEvery;  // posts between two completes
    int lag;            // how many of the last posts a complete leaves to come
    bool inParts;
  };
  const Pattern patterns[] = {
      {"one at a time, as paced", 40, 1, 0, false},
      {"full batches, each completed a batch late", 640, 32, 32, false},
      {"full batches in parts, each completed a batch late", 640, 32, 32, true},
      {"more posted than slots before a complete", 3 * CTrailerSealer::kMaxPending + 5, 1000, 0, true},
  };
  constexpr size_t kHeader = 11;
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    CTrailerSealer sealer;
    ASSERT_TRUE(sealer.Open(m_Key));
    CTrailerReader reader;
    ASSERT_TRUE(reader.Open(m_Key, 1));
    const CIpAddress from("10.0.0.1", 4000);
    // Whole: the datagram and its trailer. In parts: the header and the trailer behind it, and
    // the payload apart.
    std::vector<Bytes> datagrams(static_cast<size_t>(p.datagrams)), payloads(datagrams.size());
    std::vector<size_t> lengths(datagrams.size());
    size_t checked = 0;
    auto checkBelow = [&](size_t end) {
      for (; checked < end; ++checked) {
        Bytes wire = datagrams[checked];
        if (p.inParts) wire.insert(wire.begin() + kHeader, payloads[checked].begin(), payloads[checked].end());
        size_t length = 0;
        ASSERT_EQ(reader.Check(wire.data(), wire.size(), 9000, from, &length), TrailerVerdict::kAccepted)
            << "datagram " << checked;
        ASSERT_EQ(length, lengths[checked]);
      }
    };
    for (size_t n = 0; n < datagrams.size(); ++n) {
      lengths[n] = 12 + (n * 97) % 1400;
      Bytes& d = datagrams[n];
      if (p.inParts) {
        d.assign(kHeader + kTrailerSize, static_cast<uint8_t>(n));
        payloads[n].assign(lengths[n] - kHeader, static_cast<uint8_t>(n * 7));
        m_Writer.WriteCounter(d.data() + kHeader, 0);
        ASSERT_EQ(sealer.Post(d.data(), kHeader, payloads[n].data(), payloads[n].size(), d.data() + kHeader, 9000),
                  n);
      } else {
        d.assign(lengths[n] + kTrailerSize, static_cast<uint8_t>(n));
        m_Writer.WriteCounter(d.data(), lengths[n]);
        ASSERT_EQ(sealer.Post(d.data(), lengths[n], 9000), n);
      }
      if ((n + 1) % 32 == 0) sealer.Publish();  // as the send thread hands over a batch
      if ((n + 1) % static_cast<size_t>(p.completeEvery) == 0 && n + 1 > static_cast<size_t>(p.lag)) {
        const uint64_t end = sealer.Posted() - static_cast<uint64_t>(p.lag);
        EXPECT_TRUE(sealer.Complete(end));
        checkBelow(end);
      }
    }
    EXPECT_TRUE(sealer.Complete(sealer.Posted()));
    checkBelow(datagrams.size());
    sealer.Close();
  }
}

// Tags checked by the receive thread and its helpers: every datagram's verdict is the one the
// reader alone would give, whether it is awaited in order or only finished, with any number of
// helpers and batches of any size.
TEST_F(StreamAuth, VerifierGivesEachDatagramItsOwnVerdict) {
  enum Kind { kGood, kFlipped, kShort, kOtherPort };
  std::vector<Bytes> datagrams;
  std::vector<Kind> kinds;
  for (int n = 0; n < 600; ++n) {
    const Kind kind = static_cast<Kind>((n * 7 + n / 5) % 4);
    const size_t length = kind == kShort ? static_cast<size_t>(n % kTrailerSize)
                                         : 16 + static_cast<size_t>(n * 131) % 1400;
    Bytes d(length + kTrailerSize, static_cast<uint8_t>(n));
    if (kind != kShort) {
      m_Writer.Seal(d.data(), length, kind == kOtherPort ? 8001 : 8000);
      if (kind == kFlipped) d[static_cast<size_t>(n) % length] ^= 0x40;
    } else {
      d.resize(length);
    }
    datagrams.push_back(d);
    kinds.push_back(kind);
  }
  for (int helpers = 0; helpers <= CTrailerVerifier::kMaxHelpers; ++helpers) {
    SCOPED_TRACE(helpers);
    CTrailerVerifier verifier;
    ASSERT_TRUE(verifier.Open(m_Key, helpers));
    EXPECT_EQ(verifier.HelperCount(), helpers);
    size_t next = 0;
    for (int batch = 0; next < datagrams.size(); ++batch) {
      const int size = std::min<int>(1 + batch * 5 % CTrailerVerifier::kMaxBatch,
                                     static_cast<int>(datagrams.size() - next));
      for (int i = 0; i < size; ++i)
        ASSERT_EQ(verifier.Post(datagrams[next + i].data(), datagrams[next + i].size(), 8000), i);
      verifier.Start();
      // Every third batch is left half awaited: Finish must still see it through.
      const int awaited = batch % 3 == 2 ? size / 2 : size;
      for (int i = 0; i < awaited; ++i) {
        const Kind kind = kinds[next + i];
        size_t length = 0;
        const TrailerVerdict want = kind == kGood    ? TrailerVerdict::kAccepted
                                    : kind == kShort ? TrailerVerdict::kMissing
                                                     : TrailerVerdict::kBadTag;
        ASSERT_EQ(verifier.Await(i, &length), want) << "datagram " << next + i;
        if (want == TrailerVerdict::kAccepted) {
          EXPECT_EQ(length, datagrams[next + i].size() - kTrailerSize);
        }
      }
      verifier.Finish();
      next += static_cast<size_t>(size);
    }
    verifier.Close();
  }
}

}  // namespace
}  // namespace kestrum
