// Every arithmetic path gives the table path's bytes: odd lengths, unaligned buffers, every
// output count; and the codec gives the same blocks on every path.
#include "fec/gf_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstring>
#include <vector>

#include "fec/fec_codec.h"
#include "fec/gf_tables.h"
#include "tests/fec/fec_test_util.h"

using namespace kestrum;
using fectest::Rng;

namespace kestrum {
void PrintTo(GfPath path, std::ostream* os) { *os << GfPathName(path); }
}  // namespace kestrum

namespace {

class GfPathTest : public ::testing::TestWithParam<GfPath> {
 protected:
  static void SetUpTestSuite() { FECInitialize(); }
  void SetUp() override {
    if (!GfPathSupported(GetParam())) {
      GTEST_SKIP() << GfPathName(GetParam()) << " is not supported by this processor";
    }
    kernels_ = nullptr;
    ASSERT_TRUE(GfForcePath(GetParam()));
    kernels_ = &GfActiveKernels();
    ASSERT_EQ(GfActivePath(), GetParam());
  }
  void TearDown() override { GfForcePath(GfBestPath()); }

  const GfKernels* kernels_ = nullptr;
};

std::vector<int> TestLengths() {
  std::vector<int> lengths;
  for (int n = 0; n <= 70; ++n) lengths.push_back(n);
  for (int n : {127, 128, 129, 255, 256, 257, 1002, 1023, 4097, 65536 + 13}) lengths.push_back(n);
  return lengths;
}

// Guard bytes around the block show any write outside [0, len).
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

TEST_P(GfPathTest, MulAndAddMulMatchTheTable) {
  Rng rng(static_cast<uint32_t>(GetParam()) + 1);
  for (int len : TestLengths()) {
    const size_t srcOff = static_cast<size_t>(rng.Int(0, 63));
    const size_t dstOff = static_cast<size_t>(rng.Int(0, 63));
    const unsigned char c = len % 7 == 0 ? static_cast<unsigned char>(len % 3) : rng.Byte();
    std::vector<uint8_t> srcBuf = rng.Bytes(len + 64);
    std::vector<uint8_t> init = rng.Bytes(len);
    const uint8_t* src = srcBuf.data() + srcOff;

    for (bool add : {false, true}) {
      std::vector<uint8_t> expect(len + 2 * kGuard, kGuardByte);
      std::vector<uint8_t> got(len + 2 * kGuard + 64, kGuardByte);
      std::copy(init.begin(), init.end(), expect.begin() + kGuard);
      uint8_t* dst = got.data() + kGuard + dstOff;
      std::copy(init.begin(), init.end(), dst);
      if (add) {
        g_gfTableKernels.addMul(expect.data() + kGuard, src, len, c);
        kernels_->addMul(dst, src, len, c);
      } else {
        g_gfTableKernels.mul(expect.data() + kGuard, src, len, c);
        kernels_->mul(dst, src, len, c);
      }
      ASSERT_EQ(0, memcmp(dst, expect.data() + kGuard, len)) << "len " << len << " add " << add;
      for (size_t i = 0; i < kGuard + dstOff; ++i) ASSERT_EQ(got[i], kGuardByte) << "len " << len;
      for (size_t i = kGuard + dstOff + len; i < got.size(); ++i) {
        ASSERT_EQ(got[i], kGuardByte) << "len " << len;
      }
    }
  }
}

TEST_P(GfPathTest, MulWorksInPlace) {
  Rng rng(17);
  for (int len : {1, 31, 64, 65, 200, 1002}) {
    std::vector<uint8_t> buf = rng.Bytes(len + 1);
    std::vector<uint8_t> expect(len);
    const unsigned char c = rng.Byte();
    g_gfTableKernels.mul(expect.data(), buf.data() + 1, len, c);
    kernels_->mul(buf.data() + 1, buf.data() + 1, len, c);
    ASSERT_EQ(0, memcmp(buf.data() + 1, expect.data(), len)) << len;
  }
}

TEST_P(GfPathTest, LinearMatchesTheTable) {
  Rng rng(100 + static_cast<uint32_t>(GetParam()));
  const std::vector<int> lengths = TestLengths();
  int iter = 0;
  for (int nDst = 1; nDst <= kGfMaxLinearOutputs; ++nDst) {
    for (int rep = 0; rep < 8; ++rep, ++iter) {
      const int len = lengths[rng.Int(0, static_cast<int>(lengths.size()) - 1)];
      if (len > 8192 && rep % 2) continue;  // a few large ones are enough
      const int nSrc = rep == 0 ? 128 : rep == 1 ? 1 : rng.Int(1, 40);
      std::vector<std::vector<uint8_t>> src(nSrc);
      std::vector<const unsigned char*> srcPtrs;
      for (auto& s : src) {
        s = rng.Bytes(len + 64);
        srcPtrs.push_back(s.data() + rng.Int(0, 63));
      }
      std::vector<uint8_t> coef(nDst * nSrc);
      for (auto& c : coef) c = rng.Chance(0.1) ? static_cast<uint8_t>(rng.Int(0, 1)) : rng.Byte();

      std::vector<std::vector<uint8_t>> expect(nDst), got(nDst);
      std::vector<unsigned char*> expectPtrs, gotPtrs;
      std::vector<size_t> offsets;
      for (int j = 0; j < nDst; ++j) {
        std::vector<uint8_t> init = rng.Bytes(len);
        expect[j] = init;
        const size_t off = static_cast<size_t>(rng.Int(0, 63));
        offsets.push_back(off);
        got[j].assign(len + off + kGuard, kGuardByte);
        std::copy(init.begin(), init.end(), got[j].begin() + off);
        expectPtrs.push_back(expect[j].data());
        gotPtrs.push_back(got[j].data() + off);
      }
      g_gfTableKernels.linear(len, srcPtrs.data(), nSrc, expectPtrs.data(), nDst, coef.data());
      kernels_->linear(len, srcPtrs.data(), nSrc, gotPtrs.data(), nDst, coef.data());
      for (int j = 0; j < nDst; ++j) {
        ASSERT_TRUE(std::equal(expect[j].begin(), expect[j].end(), gotPtrs[j]))
            << "nDst " << nDst << " nSrc " << nSrc << " len " << len
            << " output " << j;
        for (size_t i = 0; i < offsets[j]; ++i) ASSERT_EQ(got[j][i], kGuardByte);
        for (size_t i = offsets[j] + len; i < got[j].size(); ++i) ASSERT_EQ(got[j][i], kGuardByte);
      }
    }
  }
}

// Decoding coefficients of Cauchy systems of every size, against the portable form.
TEST_P(GfPathTest, CauchyRowsMatchThePortableForm) {
  Rng rng(900 + static_cast<uint32_t>(GetParam()));
  for (int iter = 0; iter < 200; ++iter) {
    const int n = iter < 3 ? (iter == 0 ? 1 : iter == 1 ? 64 : 128) : rng.Int(1, 64);
    const int nKnown = iter == 2 ? 0 : rng.Int(0, 128 - n);
    std::vector<int> data(128), parity(128);
    std::iota(data.begin(), data.end(), 0);
    std::iota(parity.begin(), parity.end(), 128);
    std::shuffle(data.begin(), data.end(), rng.Engine());
    std::shuffle(parity.begin(), parity.end(), rng.Engine());
    std::vector<unsigned char> y(n), x(n), labels;
    for (int i = 0; i < n; ++i) {
      y[i] = static_cast<unsigned char>(data[i]);
      x[i] = static_cast<unsigned char>(parity[i]);
    }
    for (int i = 0; i < nKnown; ++i) labels.push_back(static_cast<unsigned char>(data[n + i]));
    for (int i = 0; i < n; ++i) labels.push_back(x[i]);
    const int nSrc = static_cast<int>(labels.size());
    std::vector<unsigned char> expect(n * nSrc + 1, 0x77), got(n * nSrc + 1, 0x77);
    CauchyRowsScalar(labels.data(), nSrc, x.data(), y.data(), n, expect.data());
    kernels_->cauchyRows(labels.data(), nSrc, x.data(), y.data(), n, got.data());
    ASSERT_EQ(got, expect) << "n " << n << " sources " << nSrc;
  }
}

// The whole codec through this path against the table path, including the decode's two passes.
TEST_P(GfPathTest, CodecMatchesTheTablePath) {
  Rng rng(500 + static_cast<uint32_t>(GetParam()));
  for (int iter = 0; iter < 24; ++iter) {
    const int k = iter == 0 ? 128 : rng.Int(1, 64);
    const int len = iter % 3 == 0 ? rng.Int(0, 70) : rng.Int(71, 3000);
    const int n = rng.Int(1, k < 20 ? k : 20);
    const int first = rng.Int(0, 128 - n);
    std::vector<std::vector<uint8_t>> data(k);
    std::vector<const unsigned char*> in;
    for (auto& d : data) {
      d = rng.Bytes(len);
      in.push_back(d.data());
    }
    auto encode = [&](GfPath path) {
      EXPECT_TRUE(GfForcePath(path));
      std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(len));
      std::vector<unsigned char*> ptrs;
      for (auto& o : out) ptrs.push_back(o.data());
      FECEncode(len, in.data(), k, ptrs.data(), n, first);
      return out;
    };
    const auto reference = encode(GfPath::kTable);
    const auto parity = encode(GetParam());
    ASSERT_EQ(parity, reference) << "k " << k << " len " << len << " n " << n;

    // Lose the first n data blocks (or fewer when k < n) and rebuild them from parity.
    const int lost = n < k ? n : k;
    std::vector<int> missing, pnum;
    for (int i = 0; i < lost; ++i) {
      missing.push_back(i);
      pnum.push_back(first + i);
    }
    auto decode = [&](GfPath path) {
      EXPECT_TRUE(GfForcePath(path));
      auto d = data;
      auto p = parity;
      for (int m : missing) d[m].assign(len, 0);
      std::vector<unsigned char*> dp, pp;
      for (auto& x : d) dp.push_back(x.data());
      for (int i = 0; i < lost; ++i) pp.push_back(p[i].data());
      EXPECT_EQ(0, FECDecode(len, dp.data(), k, pp.data(), pnum.data(), missing.data(),
                             static_cast<unsigned short>(lost)));
      return d;
    };
    ASSERT_EQ(decode(GetParam()), data) << "k " << k << " len " << len;
    ASSERT_EQ(decode(GfPath::kTable), data);
  }
}

std::vector<GfPath> EveryPath() {
  std::vector<GfPath> paths;
  for (const GfPathRow& row : g_gfPaths) paths.push_back(row.path);
  return paths;
}

INSTANTIATE_TEST_SUITE_P(AllPaths, GfPathTest, ::testing::ValuesIn(EveryPath()),
                         [](const ::testing::TestParamInfo<GfPath>& info) {
                           std::string name = GfPathName(info.param);
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// Result bit i = parity of (byte 7 - i of the matrix AND the input), as GF2P8AFFINEQB does.
uint8_t ApplyAffine(uint64_t matrix, uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t row = static_cast<uint8_t>(matrix >> (8 * (7 - i)));
    r |= static_cast<uint8_t>(__builtin_parity(row & v) << i);
  }
  return r;
}

uint8_t AesFieldMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11B;
  }
  return static_cast<uint8_t>(r);
}

// The vector paths multiply with bit matrices and, for decoding rows, in the other field through
// an isomorphism: every matrix and the map are checked on all bytes.
TEST(GfTablesTest, BitMatricesAndTheFieldIsomorphism) {
  FECInitialize();
  for (int c = 0; c < 256; ++c) {
    for (int v = 0; v < 256; ++v) {
      ASSERT_EQ(ApplyAffine(g_gfAffineMatrices[c], static_cast<uint8_t>(v)),
                fectest::RefMul(static_cast<uint8_t>(c), static_cast<uint8_t>(v)));
    }
    for (int n = 0; n < 16; ++n) {
      ASSERT_EQ(g_gfNibbleTables[c][n], fectest::RefMul(static_cast<uint8_t>(c), static_cast<uint8_t>(n)));
      ASSERT_EQ(g_gfNibbleTables[c][16 + n],
                fectest::RefMul(static_cast<uint8_t>(c), static_cast<uint8_t>(n << 4)));
    }
  }
  std::vector<bool> hit(256, false);
  for (int v = 0; v < 256; ++v) {
    const uint8_t image = g_gfToAes[v];
    ASSERT_FALSE(hit[image]);
    hit[image] = true;
    ASSERT_EQ(ApplyAffine(g_gfToAesMatrix, static_cast<uint8_t>(v)), image);
    ASSERT_EQ(ApplyAffine(g_gfFromAesMatrix, image), v);
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(g_gfToAes[fectest::RefMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b))],
                AesFieldMul(g_gfToAes[a], g_gfToAes[b]));
    }
  }
}

TEST(GfDispatchTest, TheTableNamesEveryPathOnceAndEndsWithOneThatAlwaysRuns) {
  std::vector<int> seen(static_cast<size_t>(GfPath::kCount), 0);
  for (const GfPathRow& row : g_gfPaths) {
    ASSERT_GE(static_cast<int>(row.path), 0);
    ASSERT_LT(static_cast<int>(row.path), static_cast<int>(GfPath::kCount));
    ++seen[static_cast<size_t>(row.path)];
    EXPECT_STREQ(GfPathName(row.path), row.name);
  }
  EXPECT_EQ(seen, std::vector<int>(seen.size(), 1));
  const GfPathRow& last = g_gfPaths[static_cast<int>(GfPath::kCount) - 1];
  EXPECT_EQ(last.path, GfPath::kTable);
  EXPECT_NE(last.kernels, nullptr);
  EXPECT_TRUE(last.processorHasIt());
}

TEST(GfDispatchTest, StartUpChoosesTheBestSupportedPath) {
  FECInitialize();
  EXPECT_TRUE(GfPathSupported(GfPath::kTable));
  EXPECT_EQ(GfActivePath(), GfBestPath());
  // The first row of the table that runs here is the one chosen.
  for (const GfPathRow& row : g_gfPaths) {
    if (GfPathSupported(row.path)) {
      EXPECT_EQ(GfBestPath(), row.path);
      break;
    }
  }
  EXPECT_FALSE(GfForcePath(GfPath::kCount));
  EXPECT_EQ(GfActivePath(), GfBestPath());
  EXPECT_STREQ(GfPathName(GfPath::kCount), "unknown");
  ::testing::Test::RecordProperty("gf_path", GfPathName(GfBestPath()));
}

}  // namespace
