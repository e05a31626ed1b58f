// Group encoder: packet headers, ring positions and the 16-bit wrap, sync modes, parity
// numbering and exhaustion, random repair packets.
#include "fec/fec_group_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fec/fec_codec.h"
#include "fec/packet_header.h"
#include "tests/fec/fec_test_util.h"

using namespace kestrum;

namespace {

constexpr uint32_t kStream = 0xCAFE1234u;

struct Packet {
  unsigned char* data = nullptr;
  int length = 0;
};

Packet Add(CFECGroupEncoder& enc, const std::vector<uint8_t>& payload, int forceSync = 0) {
  Packet p;
  EXPECT_EQ(1, enc.AddData(payload.data(), static_cast<int>(payload.size()), forceSync, &p.data,
                           &p.length));
  return p;
}

TEST(GroupEncoderTest, CreateRefusesBadSizes) {
  CFECGroupEncoder enc;
  EXPECT_EQ(0, enc.Create(1, 0, 4, 100, 0));
  EXPECT_EQ(0, enc.Create(1, 4, 0, 100, 0));
  EXPECT_EQ(0, enc.Create(1, 4, 129, 100, 0));
  EXPECT_EQ(0, enc.Create(1, 4, 4, -1, 0));
  EXPECT_EQ(1, enc.Create(1, 1, 128, 0, 0));
  unsigned char* p = nullptr;
  int len = 0;
  EXPECT_EQ(1, enc.AddData(nullptr, 0, 0, &p, &len));
  EXPECT_EQ(len, 11);
}

TEST(GroupEncoderTest, DataPacketsCarryTheirHeaderAndPayload) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 4, 32, 100, 0));
  std::vector<Packet> packets;
  for (int i = 0; i < 33; ++i) {
    packets.push_back(Add(enc, std::vector<uint8_t>(static_cast<size_t>(i % 7 + 2), static_cast<uint8_t>(i))));
  }
  for (int i = 0; i < 33; ++i) {
    const Packet& p = packets[i];
    EXPECT_EQ(p.length, 11 + i % 7 + 2);
    EXPECT_EQ(PacketStreamId(p.data), kStream);
    EXPECT_EQ(PacketSequence(p.data), 0);  // left for the sender
    EXPECT_EQ(PacketGroupId(p.data), i / 32);
    EXPECT_EQ(PacketIndex(p.data), i % 32);
    EXPECT_EQ(p.data[11], static_cast<uint8_t>(i));
  }
  // The 33rd payload opened group 1 at ring position 1.
  EXPECT_EQ(enc.GetCurrentGroupId(), 1);
  CFECGroupEncoder::CFECGroup* g1 = enc.GetGroup(1);
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(g1->m_ppPackets[0], packets[32].data);
  EXPECT_EQ(enc.GetGroup(0)->m_ppPackets[0], packets[0].data);
  EXPECT_NE(g1, enc.GetGroup(0));
}

TEST(GroupEncoderTest, RingForgetsTheOldestGroup) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 4, 2, 16, 0));
  std::vector<CFECGroupEncoder::CFECGroup*> byGroup;
  for (int g = 0; g <= 4; ++g) {
    Add(enc, {1, 2});
    Add(enc, {3, 4});
    byGroup.push_back(enc.GetGroup(static_cast<uint16_t>(g)));
  }
  EXPECT_EQ(enc.GetGroupsHeld(), 4);
  EXPECT_EQ(enc.GetGroup(0), nullptr);
  EXPECT_EQ(enc.GetGroup(1), byGroup[1]);
  EXPECT_EQ(enc.GetGroup(4), byGroup[0]);  // ring position 0 again
  EXPECT_EQ(PacketGroupId(enc.GetGroup(4)->m_ppPackets[0]), 4);
  EXPECT_EQ(enc.GetGroup(5), nullptr);      // ahead of the current group
  EXPECT_EQ(enc.GetGroup(0xFFFF), nullptr);
  unsigned char* p;
  int len;
  EXPECT_EQ(0, enc.GetNextParityPacket(0, &p, &len));
  EXPECT_EQ(0, enc.GetRandomPacket(0, &p, &len));
  EXPECT_EQ(0, enc.BuildParityPacket(0, 2, &p, &len));
}

TEST(GroupEncoderTest, GroupIdsWrapFrom65535To0) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 3, 1, 8, 0));
  Packet last;
  for (int i = 0; i <= 65536; ++i) last = Add(enc, {static_cast<uint8_t>(i)});
  EXPECT_EQ(enc.GetCurrentGroupId(), 0);
  EXPECT_EQ(PacketGroupId(last.data), 0);
  CFECGroupEncoder::CFECGroup* prev = enc.GetGroup(65535);
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(PacketGroupId(prev->m_ppPackets[0]), 65535);
  EXPECT_EQ(prev->m_ppPackets[0][11], static_cast<uint8_t>(65535));
  EXPECT_NE(enc.GetGroup(65534), nullptr);
  EXPECT_EQ(enc.GetGroup(65533), nullptr);
  // Group g sits at ring position g mod 3 until the wrap; the new group 0 follows 65535.
  CFECGroupEncoder::CFECGroup* base = prev;  // 65535 mod 3 = 0
  EXPECT_EQ(enc.GetGroup(0), base + 1);
  EXPECT_EQ(enc.GetGroup(65534), base + 2);
}

TEST(GroupEncoderTest, SyncModes) {
  struct Case {
    const char* name;
    int syncMode;
    std::vector<int> forced;         // per group 0, 1, 2, ...: force sync on its payload
    std::vector<uint16_t> expected;  // sync group id carried by that group's payload
  };
  // k = 1 (one payload per group), ring of 4 groups.
  const Case cases[] = {
      {"mode 0 follows the group", 0, {0, 0, 0, 0, 0, 1}, {0, 1, 2, 3, 4, 5}},
      {"mode 1 holds until the sync group leaves the ring",
       1,
       {0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 4, 4, 4, 4, 8}},
      {"mode 1 forced", 1, {0, 0, 1, 0, 0, 0, 0}, {0, 0, 2, 2, 2, 2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFECGroupEncoder enc;
    ASSERT_EQ(1, enc.Create(kStream, 4, 1, 8, c.syncMode));
    for (size_t g = 0; g < c.expected.size(); ++g) {
      Packet p = Add(enc, {1}, c.forced[g]);
      EXPECT_EQ(PacketGroupId(p.data), g);
      EXPECT_EQ(PacketSyncGroupId(p.data), c.expected[g]) << "group " << g;
      EXPECT_EQ(enc.GetSyncGroupId(), c.expected[g]);
    }
  }
}

TEST(GroupEncoderTest, RepairPacketsCarryTheCurrentSyncGroup) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 8, 2, 8, 0));
  Add(enc, {1});
  Add(enc, {2});
  Add(enc, {3});  // group 1: sync is now 1
  unsigned char* p;
  int len;
  ASSERT_EQ(1, enc.GetNextParityPacket(0, &p, &len));
  EXPECT_EQ(PacketGroupId(p), 0);
  EXPECT_EQ(PacketSyncGroupId(p), 1);
  srand(1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(1, enc.GetRandomPacket(0, &p, &len));
    EXPECT_EQ(PacketGroupId(p), 0);
    EXPECT_EQ(PacketSyncGroupId(p), 1);
  }
}

TEST(GroupEncoderTest, ParityNumbersRunOutAfter128) {
  const int k = 5;
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 4, k, 64, 0));
  fectest::Rng rng(8);
  std::vector<std::vector<uint8_t>> payloads;
  unsigned char* p;
  int len;
  for (int i = 0; i < k; ++i) {
    payloads.push_back(rng.Bytes(static_cast<size_t>(rng.Int(2, 64))));
    if (i > 0) {
      EXPECT_EQ(0, enc.GetNextParityPacket(0, &p, &len)) << "group not full yet";
    }
    Add(enc, payloads.back());
  }
  size_t maxLen = 0;
  for (auto& pl : payloads) maxLen = std::max(maxLen, pl.size());
  std::vector<std::vector<uint8_t>> padded = payloads;
  for (auto& pl : padded) pl.resize(maxLen, 0);

  for (int n = 0; n < 128; ++n) {
    ASSERT_EQ(1, enc.GetNextParityPacket(0, &p, &len)) << n;
    EXPECT_EQ(PacketIndex(p), k + n);
    EXPECT_EQ(PacketStreamId(p), kStream);
    EXPECT_EQ(len, static_cast<int>(maxLen) + 11);
    if (n % 31 == 0) {
      EXPECT_EQ(std::vector<uint8_t>(p + 11, p + len), fectest::RefParity(padded, n, maxLen));
    }
  }
  EXPECT_EQ(0, enc.GetNextParityPacket(0, &p, &len));
  // Building any parity number directly still works; indices outside k..k+127 do not.
  EXPECT_EQ(1, enc.BuildParityPacket(0, k + 127, &p, &len));
  EXPECT_EQ(0, enc.BuildParityPacket(0, k - 1, &p, &len));
  EXPECT_EQ(0, enc.BuildParityPacket(0, k + 128, &p, &len));
  // A new use of the ring position starts the numbering over.
  for (int i = 0; i < 4 * k; ++i) Add(enc, {9});
  ASSERT_EQ(1, enc.GetNextParityPacket(4, &p, &len));
  EXPECT_EQ(PacketIndex(p), k);
}

TEST(GroupEncoderTest, ParityCoversTheLongestPayload) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 2, 3, 1000, 0));
  Add(enc, std::vector<uint8_t>(1, 1));
  Add(enc, std::vector<uint8_t>(500, 2));
  Add(enc, std::vector<uint8_t>(1000, 3));
  unsigned char* p;
  int len;
  ASSERT_EQ(1, enc.GetNextParityPacket(0, &p, &len));
  EXPECT_EQ(len, 1011);
}

TEST(GroupEncoderTest, RandomPacketsHaveTheirOwnLengths) {
  const int k = 4;
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 2, k, 50, 0));
  const int lengths[k] = {3, 50, 7, 20};
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < k; ++i) {
    payloads.emplace_back(static_cast<size_t>(lengths[i]), static_cast<uint8_t>(0x10 + i));
    Add(enc, payloads.back());
  }
  srand(12345);
  int dataSeen = 0, paritySeen = 0;
  unsigned char* p;
  int len;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(1, enc.GetRandomPacket(0, &p, &len));
    const int index = PacketIndex(p);
    ASSERT_LT(index, k + 128);
    if (index < k) {
      ++dataSeen;
      EXPECT_EQ(len, lengths[index] + 11);
      EXPECT_EQ(0, memcmp(p + 11, payloads[index].data(), payloads[index].size()));
    } else {
      ++paritySeen;
      EXPECT_EQ(len, 50 + 11);
    }
  }
  EXPECT_GT(dataSeen, 0);
  EXPECT_GT(paritySeen, dataSeen);  // 128 of the 132 indices are parity
}

// Parity or a random packet of a group still being filled would carry bytes that are not the
// group's data (another group's leftovers, empty slots), so such a group yields none.
TEST(GroupEncoderTest, UnfilledGroupYieldsNoRepairPackets) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 4, 3, 16, 0));
  Add(enc, {1, 2, 3});
  unsigned char* p;
  int len;
  EXPECT_FALSE(enc.IsCurrentGroupFull());
  EXPECT_EQ(0, enc.GetRandomPacket(0, &p, &len));
  EXPECT_EQ(0, enc.BuildParityPacket(0, 3, &p, &len));
  EXPECT_EQ(0, enc.GetNextParityPacket(0, &p, &len));
  Add(enc, {4});
  Add(enc, {5});
  EXPECT_TRUE(enc.IsCurrentGroupFull());
  EXPECT_EQ(1, enc.GetRandomPacket(0, &p, &len));
}

TEST(GroupEncoderTest, PayloadLongerThanTheBlockIsRefused) {
  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(kStream, 2, 2, 16, 0));
  std::vector<uint8_t> big(17, 1);
  unsigned char* p = nullptr;
  int len = 0;
  EXPECT_EQ(0, enc.AddData(big.data(), 17, 0, &p, &len));
  EXPECT_EQ(0, enc.AddData(big.data(), -1, 0, &p, &len));
  Packet ok = Add(enc, std::vector<uint8_t>(16, 2));
  EXPECT_EQ(PacketIndex(ok.data), 0);  // the refused ones took no slot
}

}  // namespace
