// Erasure codec: field tables, known vectors, encode against the code's definition, rebuild from
// any k blocks, singular systems, matrix inversion. Runs on the path chosen at start-up.
#include "fec/fec_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "fec/gf_kernels.h"
#include "fec/gf_tables.h"
#include "fec/packet_header.h"
#include "tests/fec/fec_test_util.h"

using namespace kestrum;
using fectest::RefInverse;
using fectest::RefMul;
using fectest::Rng;

namespace {

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FECInitialize(); }
};

TEST(PacketHeaderTest, LayoutMatchesTheWireExample) {
  const uint8_t wire[11] = {0x34, 0x12, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03};
  EXPECT_EQ(PacketStreamId(wire), 0x1234u);
  EXPECT_EQ(PacketSequence(wire), 5);
  EXPECT_EQ(PacketGroupId(wire), 2);
  EXPECT_EQ(PacketSyncGroupId(wire), 2);
  EXPECT_EQ(PacketIndex(wire), 3);

  uint8_t built[11] = {};
  SetPacketStreamId(built, 0x1234);
  SetPacketSequence(built, 5);
  SetPacketGroupId(built, 2);
  SetPacketSyncGroupId(built, 2);
  SetPacketIndex(built, 3);
  EXPECT_EQ(0, memcmp(built, wire, sizeof wire));

  SetPacketStreamId(built, 0xA1B2C3D4u);
  SetPacketGroupId(built, 0xFFFE);
  EXPECT_EQ(built[0], 0xD4);
  EXPECT_EQ(built[3], 0xA1);
  EXPECT_EQ(built[6], 0xFE);
  EXPECT_EQ(built[7], 0xFF);
  EXPECT_EQ(PacketStreamId(built), 0xA1B2C3D4u);
}

// The tables are built once: a later FECInitialize (every encoder and decoder calls it) changes
// neither them nor the path a test or benchmark has chosen.
TEST_F(CodecTest, InitializingAgainChangesNothing) {
  std::vector<unsigned char> product(&g_gfMulTable[0][0], &g_gfMulTable[0][0] + sizeof g_gfMulTable);
  std::vector<unsigned char> inverse(g_gfInverse, g_gfInverse + sizeof g_gfInverse);
  ASSERT_TRUE(GfForcePath(GfPath::kTable));
  FECInitialize();
  EXPECT_EQ(GfActivePath(), GfPath::kTable);
  GfForcePath(GfBestPath());
  EXPECT_EQ(0, memcmp(product.data(), g_gfMulTable, sizeof g_gfMulTable));
  EXPECT_EQ(0, memcmp(inverse.data(), g_gfInverse, sizeof g_gfInverse));
}

TEST_F(CodecTest, TablesHoldTheFieldOfX8X4X3X2Plus1) {
  EXPECT_EQ(g_gfExp[8], 0x1D);
  EXPECT_EQ(g_gfInverse[0x80], 0x1B);
  EXPECT_EQ(g_gfInverse[0x81], 0x54);
  EXPECT_EQ(g_gfInverse[2], 0x8E);
  EXPECT_EQ(g_gfInverse[0], 0);
  EXPECT_EQ(g_gfLog[0], 255);
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(g_gfExp[i], g_gfExp[i + 255]);
    EXPECT_EQ(g_gfLog[g_gfExp[i]], i);
  }
  for (int a = 1; a < 256; ++a) {
    ASSERT_EQ(RefMul(static_cast<uint8_t>(a), g_gfInverse[a]), 1) << a;
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(g_gfMulTable[a][b], RefMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << " * " << b;
    }
  }
}

TEST_F(CodecTest, InitializeTwiceChangesNothing) {
  std::vector<uint8_t> before(&g_gfMulTable[0][0], &g_gfMulTable[0][0] + 65536);
  FECInitialize();
  EXPECT_EQ(0, memcmp(before.data(), g_gfMulTable, before.size()));
}

TEST_F(CodecTest, KnownParityVectors) {
  struct Case {
    std::vector<uint8_t> data;
    std::vector<uint8_t> parity;  // parity numbers 0, 1, ...
  };
  const Case cases[] = {{{0x01, 0x02}, {0xB3, 0x62}}, {{0x61, 0x62, 0x63}, {0xC4, 0xEE, 0x5D}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> d = c.data;
    std::vector<const unsigned char*> in;
    for (auto& b : d) in.push_back(&b);
    std::vector<uint8_t> out(c.parity.size(), 0xAA);
    std::vector<unsigned char*> outPtrs;
    for (auto& b : out) outPtrs.push_back(&b);
    FECEncode(1, in.data(), static_cast<int>(in.size()), outPtrs.data(),
              static_cast<int>(out.size()), 0);
    EXPECT_EQ(out, c.parity);
    // One at a time, as the group encoder asks for them.
    for (size_t p = 0; p < c.parity.size(); ++p) {
      uint8_t one = 0;
      unsigned char* onePtr = &one;
      FECEncode(1, in.data(), static_cast<int>(in.size()), &onePtr, 1, static_cast<int>(p));
      EXPECT_EQ(one, c.parity[p]);
    }
  }
}

// k = 3, data 0x61 0x62 0x63 and parities 0xC4 0xEE 0x5D: every choice of three blocks.
TEST_F(CodecTest, AnyThreeOfSixBlocksRebuildTheKnownVector) {
  const uint8_t data[3] = {0x61, 0x62, 0x63};
  const uint8_t parity[3] = {0xC4, 0xEE, 0x5D};
  for (int mask = 0; mask < 64; ++mask) {
    if (__builtin_popcount(mask) != 3) continue;
    uint8_t d[3] = {0, 0, 0};
    std::vector<uint8_t> pv;
    std::vector<int> pnum, missing;
    for (int i = 0; i < 3; ++i) {
      if (mask & (1 << i)) {
        d[i] = data[i];
      } else {
        missing.push_back(i);
      }
    }
    for (int p = 0; p < 3; ++p) {
      if (mask & (8 << p)) {
        pv.push_back(parity[p]);
        pnum.push_back(p);
      }
    }
    unsigned char* dp[3] = {&d[0], &d[1], &d[2]};
    std::vector<unsigned char*> pp;
    for (auto& b : pv) pp.push_back(&b);
    ASSERT_EQ(0, FECDecode(1, dp, 3, pp.data(), pnum.data(), missing.data(),
                           static_cast<unsigned short>(missing.size())))
        << mask;
    EXPECT_EQ(0, memcmp(d, data, 3)) << mask;
  }
}

TEST_F(CodecTest, SingleDataBlockParityIsAScaledCopy) {
  Rng rng(7);
  std::vector<uint8_t> data = rng.Bytes(100);
  for (int p : {0, 1, 77, 127}) {
    std::vector<uint8_t> parity(100);
    const unsigned char* in = data.data();
    unsigned char* out = parity.data();
    FECEncode(100, &in, 1, &out, 1, p);
    const uint8_t c = RefInverse(static_cast<uint8_t>(128 ^ p));
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(parity[i], RefMul(c, data[i]));

    std::vector<uint8_t> rebuilt(100, 0);
    unsigned char* dp = rebuilt.data();
    const int missing = 0;
    ASSERT_EQ(0, FECDecode(100, &dp, 1, &out, &p, &missing, 1));
    EXPECT_EQ(rebuilt, data);
  }
}

TEST_F(CodecTest, EncodeMatchesTheCodeDefinition) {
  Rng rng(11);
  for (int iter = 0; iter < 12; ++iter) {
    const int k = rng.Int(1, 128);
    const int n = rng.Int(1, 24);
    const int first = rng.Int(0, 128 - n);
    const size_t len = static_cast<size_t>(rng.Int(1, 300));
    std::vector<std::vector<uint8_t>> data(k);
    std::vector<const unsigned char*> in;
    for (auto& d : data) {
      d = rng.Bytes(len);
      in.push_back(d.data());
    }
    std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(len + 1, 0xEE));
    std::vector<unsigned char*> outPtrs;
    for (auto& o : out) outPtrs.push_back(o.data());
    FECEncode(static_cast<int>(len), in.data(), k, outPtrs.data(), n, first);
    for (int j = 0; j < n; ++j) {
      std::vector<uint8_t> expect = fectest::RefParity(data, first + j, len);
      expect.push_back(0xEE);  // nothing written beyond len
      ASSERT_EQ(out[j], expect) << "k=" << k << " p=" << first + j;
    }
  }
}

TEST_F(CodecTest, EncodeWithNoDataWritesNothing) {
  uint8_t out[16];
  memset(out, 0x5A, sizeof out);
  unsigned char* outPtr = out;
  FECEncode(16, nullptr, 0, &outPtr, 1, 0);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

// Any k of the k + m blocks rebuild every data block, for random groups, lengths, patterns.
TEST_F(CodecTest, AnyKBlocksRebuildTheGroup) {
  Rng rng(2024);
  for (int iter = 0; iter < 120; ++iter) {
    const int k = rng.Int(1, 128);
    const size_t len = static_cast<size_t>(iter % 5 == 0 ? rng.Int(0, 3) : rng.Int(1, 1500));
    int lost;
    switch (iter % 4) {
      case 0: lost = k < 128 ? k : 128; break;   // nothing but parity
      case 1: lost = 1; break;
      default: lost = rng.Int(1, k < 128 ? k : 128); break;
    }
    std::vector<std::vector<uint8_t>> data(k);
    for (auto& d : data) d = rng.Bytes(len);

    std::vector<int> order(k);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng.Engine());
    std::vector<int> missing(order.begin(), order.begin() + lost);
    std::sort(missing.begin(), missing.end());
    std::vector<int> numbers(128);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::shuffle(numbers.begin(), numbers.end(), rng.Engine());
    std::vector<int> pnum(numbers.begin(), numbers.begin() + lost);

    std::vector<std::vector<uint8_t>> parity(lost, std::vector<uint8_t>(len));
    std::vector<const unsigned char*> in;
    for (auto& d : data) in.push_back(d.data());
    for (int r = 0; r < lost; ++r) {
      unsigned char* out = parity[r].data();
      FECEncode(static_cast<int>(len), in.data(), k, &out, 1, pnum[r]);
    }

    std::vector<std::vector<uint8_t>> received = data;
    for (int m : missing) received[m].assign(len, 0xCD);
    std::vector<unsigned char*> dataPtrs, parityPtrs;
    for (auto& d : received) dataPtrs.push_back(d.data());
    for (auto& p : parity) parityPtrs.push_back(p.data());
    ASSERT_EQ(0, FECDecode(static_cast<int>(len), dataPtrs.data(), k, parityPtrs.data(),
                           pnum.data(), missing.data(), static_cast<unsigned short>(lost)));
    for (int d = 0; d < k; ++d) {
      ASSERT_EQ(received[d], data[d]) << "iter " << iter << " k=" << k << " lost=" << lost
                                      << " block " << d;
    }
  }
}

TEST_F(CodecTest, DecodeWithNothingMissingChangesNothing) {
  uint8_t d0[4] = {1, 2, 3, 4};
  uint8_t p0[4] = {5, 6, 7, 8};
  unsigned char* dp = d0;
  unsigned char* pp = p0;
  EXPECT_EQ(0, FECDecode(4, &dp, 1, &pp, nullptr, nullptr, 0));
  EXPECT_EQ(d0[0], 1);
  EXPECT_EQ(p0[0], 5);
}

// Equal parity numbers (or equal missing numbers) make the system singular: -1, and neither the
// missing data nor the parity blocks are written.
TEST_F(CodecTest, RepeatedNumbersFailWithoutWriting) {
  struct Case {
    std::vector<int> pnum;
    std::vector<int> missing;
  };
  const Case cases[] = {{{3, 3}, {0, 2}}, {{0, 5, 0}, {1, 2, 3}}, {{1, 2}, {2, 2}}};
  Rng rng(5);
  for (const Case& c : cases) {
    const int k = 4;
    std::vector<std::vector<uint8_t>> data(k, rng.Bytes(32));
    std::vector<std::vector<uint8_t>> parity(c.pnum.size(), rng.Bytes(32));
    const auto dataBefore = data;
    const auto parityBefore = parity;
    std::vector<unsigned char*> dp, pp;
    for (auto& d : data) dp.push_back(d.data());
    for (auto& p : parity) pp.push_back(p.data());
    EXPECT_EQ(-1, FECDecode(32, dp.data(), k, pp.data(), c.pnum.data(), c.missing.data(),
                            static_cast<unsigned short>(c.pnum.size())));
    EXPECT_EQ(data, dataBefore);
    EXPECT_EQ(parity, parityBefore);
  }
}

// Product of two matrices with the independent multiply.
std::vector<uint8_t> MatMul(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int k) {
  std::vector<uint8_t> r(k * k, 0);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      uint8_t s = 0;
      for (int x = 0; x < k; ++x) s ^= RefMul(a[i * k + x], b[x * k + j]);
      r[i * k + j] = s;
    }
  }
  return r;
}

bool IsSingularRef(std::vector<uint8_t> m, int k) {
  for (int col = 0, row = 0; col < k; ++col, ++row) {
    int p = row;
    while (p < k && m[p * k + col] == 0) ++p;
    if (p == k) return true;
    for (int j = 0; j < k; ++j) std::swap(m[row * k + j], m[p * k + j]);
    const uint8_t inv = RefInverse(m[row * k + col]);
    for (int j = 0; j < k; ++j) m[row * k + j] = RefMul(inv, m[row * k + j]);
    for (int r = 0; r < k; ++r) {
      if (r == row || m[r * k + col] == 0) continue;
      const uint8_t f = m[r * k + col];
      for (int j = 0; j < k; ++j) m[r * k + j] ^= RefMul(f, m[row * k + j]);
    }
  }
  return false;
}

TEST_F(CodecTest, InvertMatrixGivesTheInverseOrReportsSingular) {
  Rng rng(99);
  int singular = 0;
  for (int iter = 0; iter < 300; ++iter) {
    const int k = iter < 200 ? rng.Int(1, 5) : rng.Int(6, 40);
    std::vector<uint8_t> m(k * k);
    // Small random matrices over a few values are often singular; Cauchy ones never are.
    if (iter % 3 == 0) {
      for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) m[r * k + c] = RefInverse(static_cast<uint8_t>((128 + r) ^ c));
    } else {
      for (auto& v : m) v = static_cast<uint8_t>(rng.Chance(0.5) ? rng.Int(0, 3) : rng.Byte());
    }
    std::vector<uint8_t> inv = m;
    const int result = GFInvertMatrix(inv.data(), k);
    ASSERT_EQ(result != 0, IsSingularRef(m, k)) << "iter " << iter;
    if (result == 0) {
      std::vector<uint8_t> id(k * k, 0);
      for (int i = 0; i < k; ++i) id[i * k + i] = 1;
      ASSERT_EQ(MatMul(m, inv, k), id) << "iter " << iter;
    } else {
      ++singular;
    }
  }
  EXPECT_GT(singular, 0);
  std::vector<uint8_t> big(128 * 128);
  for (int r = 0; r < 128; ++r)
    for (int c = 0; c < 128; ++c) big[r * 128 + c] = RefInverse(static_cast<uint8_t>((128 + r) ^ c));
  std::vector<uint8_t> inv = big;
  ASSERT_EQ(0, GFInvertMatrix(inv.data(), 128));
  std::vector<uint8_t> id(128 * 128, 0);
  for (int i = 0; i < 128; ++i) id[i * 128 + i] = 1;
  EXPECT_EQ(MatMul(big, inv, 128), id);
}

TEST_F(CodecTest, MulAndAddMulFollowTheField) {
  Rng rng(3);
  std::vector<uint8_t> src = rng.Bytes(77);
  std::vector<uint8_t> dst = rng.Bytes(77);
  for (int c : {0, 1, 2, 0x8E, 255}) {
    std::vector<uint8_t> mul(78, 0x11), add = dst;
    add.push_back(0x11);
    GFMul(mul.data(), src.data(), 77, static_cast<unsigned char>(c));
    GFAddMul(add.data(), src.data(), 77, static_cast<unsigned char>(c));
    for (size_t i = 0; i < 77; ++i) {
      ASSERT_EQ(mul[i], RefMul(static_cast<uint8_t>(c), src[i]));
      ASSERT_EQ(add[i], dst[i] ^ RefMul(static_cast<uint8_t>(c), src[i]));
    }
    EXPECT_EQ(mul[77], 0x11);
    EXPECT_EQ(add[77], 0x11);
  }
}

}  // namespace
