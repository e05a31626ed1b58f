// Encoder to decoder through a channel that reorders, drops and duplicates packets (no
// network): every data packet is delivered once, in order and intact, when its group got any k
// packets, and reported lost otherwise. Also proves that neither side allocates after Create.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fec/fec_group_decoder.h"
#include "fec/fec_group_encoder.h"
#include "fec/packet_header.h"
#include "platform/test_hooks.h"
#include "tests/fec/fec_test_util.h"
#include "tests/support/allocation_counter.h"

using namespace kestrum;

namespace {

struct Outcome {
  uint32_t group;  // sequential, not wrapped
  int index;
  bool lost;
  bool operator==(const Outcome& o) const {
    return group == o.group && index == o.index && lost == o.lost;
  }
};

// Records deliveries in order; maps wrapped group ids back to sequential numbers.
class ChannelDecoder : public CFECGroupDecoder {
 public:
  std::vector<Outcome> outcomes;
  std::vector<std::vector<uint8_t>> delivered;  // payload per outcome (empty when lost)
  uint32_t lastSeq = 0;

  uint32_t Unwrap(uint16_t id) const {
    // Deliveries only move forward, a little at a time.
    return lastSeq + SerialDistance(static_cast<uint16_t>(lastSeq), id);
  }

 protected:
  void OnPacketData(uint16_t groupId, uint8_t index, const unsigned char* payload) override {
    lastSeq = Unwrap(groupId);
    outcomes.push_back({lastSeq, index, false});
    delivered.emplace_back(payload, payload + GetBlockSize());
  }
  void OnPacketLost(uint16_t groupId, uint8_t index) override {
    lastSeq = Unwrap(groupId);
    outcomes.push_back({lastSeq, index, true});
    delivered.emplace_back();
  }
};

struct ChannelCase {
  const char* name;
  int k;
  int groupCount;
  int parityPerGroup;
  double drop;
  double duplicate;
  int maxDelay;  // packets a datagram may be overtaken by
  int groups;
  int blockSize;
  int syncMode;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelTest, DeliversWhatItCanAndReportsTheRest) {
  const ChannelCase& c = GetParam();
  ASSERT_LT(c.maxDelay, (c.groupCount - 1) * (c.k + c.parityPerGroup))
      << "the channel may only reorder within the ring";
  fectest::Rng rng(static_cast<uint32_t>(c.k * 1000 + c.groups));
  srand(42);
  const uint32_t stream = 0x5EED0000u + static_cast<uint32_t>(c.k);

  CFECGroupEncoder enc;
  ASSERT_EQ(1, enc.Create(stream, c.groupCount, c.k, c.blockSize, c.syncMode));
  ChannelDecoder dec;
  ASSERT_EQ(1, dec.Create(c.groupCount, c.k, c.blockSize));

  struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t seq;  // sequential group
    long key;      // arrival order
  };
  std::vector<Sent> wire;
  std::vector<std::vector<uint8_t>> payloads;  // by seq * k + index, zero-padded
  const int tailGroups = c.groupCount + 1;     // clean groups that push the last ones out
  long position = 0;
  for (int g = 0; g < c.groups + tailGroups; ++g) {
    const bool impaired = g < c.groups;
    auto send = [&](const unsigned char* p, int len) {
      ++position;
      if (impaired && rng.Chance(c.drop)) return;
      const int copies = impaired && rng.Chance(c.duplicate) ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        wire.push_back({std::vector<uint8_t>(p, p + len), static_cast<uint32_t>(g),
                        position + (impaired ? rng.Int(0, c.maxDelay) : 0)});
      }
    };
    for (int i = 0; i < c.k; ++i) {
      std::vector<uint8_t> payload = rng.Bytes(static_cast<size_t>(rng.Int(2, c.blockSize)));
      unsigned char* p;
      int len;
      ASSERT_EQ(1, enc.AddData(payload.data(), static_cast<int>(payload.size()), 0, &p, &len));
      payload.resize(c.blockSize, 0);
      payloads.push_back(payload);
      send(p, len);
    }
    for (int r = 0; r < c.parityPerGroup; ++r) {
      unsigned char* p;
      int len;
      ASSERT_EQ(1, enc.GetNextParityPacket(static_cast<uint16_t>(g), &p, &len));
      send(p, len);
    }
  }
  std::stable_sort(wire.begin(), wire.end(), [](const Sent& a, const Sent& b) { return a.key < b.key; });

  // What arrives, group by group, decides the outcome.
  const uint32_t start = wire.front().seq;  // sync group of the first arrival (sync mode 0)
  std::vector<std::vector<bool>> arrived(c.groups, std::vector<bool>(c.k + 128, false));
  for (const Sent& s : wire) {
    EXPECT_GE(dec.OnPacket(s.bytes.data(), static_cast<int>(s.bytes.size())), 0);
    if (s.seq < static_cast<uint32_t>(c.groups)) {
      arrived[s.seq][PacketIndex(s.bytes.data())] = true;
    }
  }

  std::vector<Outcome> expected;
  int expectLost = 0;
  for (uint32_t g = start; g < static_cast<uint32_t>(c.groups); ++g) {
    const int distinct = static_cast<int>(std::count(arrived[g].begin(), arrived[g].end(), true));
    for (int i = 0; i < c.k; ++i) {
      const bool lost = distinct < c.k && !arrived[g][i];
      expectLost += lost;
      expected.push_back({g, i, lost});
    }
  }
  ASSERT_GE(dec.outcomes.size(), expected.size());
  size_t checked = 0;
  for (size_t i = 0; i < expected.size(); ++i, ++checked) {
    ASSERT_TRUE(dec.outcomes[i] == expected[i])
        << "outcome " << i << ": got group " << dec.outcomes[i].group << " index "
        << dec.outcomes[i].index << (dec.outcomes[i].lost ? " lost" : " data") << ", expected group "
        << expected[i].group << " index " << expected[i].index
        << (expected[i].lost ? " lost" : " data");
    if (!expected[i].lost) {
      ASSERT_EQ(dec.delivered[i], payloads[expected[i].group * c.k + expected[i].index])
          << "group " << expected[i].group << " index " << expected[i].index;
    }
  }
  // Everything after that belongs to the clean tail.
  for (size_t i = checked; i < dec.outcomes.size(); ++i) {
    ASSERT_GE(dec.outcomes[i].group, static_cast<uint32_t>(c.groups));
    ASSERT_FALSE(dec.outcomes[i].lost);
  }
  RecordProperty("lost", expectLost);
  if (c.drop > 0.2) {
    EXPECT_GT(expectLost, 0) << "the case should exercise loss reports";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelTest,
    ::testing::Values(
        ChannelCase{"clean", 8, 6, 2, 0.0, 0.0, 0, 40, 64, 0},
        ChannelCase{"reorder_and_duplicate", 8, 6, 2, 0.0, 0.3, 30, 300, 64, 0},
        ChannelCase{"light_loss", 16, 5, 3, 0.05, 0.05, 40, 300, 200, 0},
        ChannelCase{"heavy_loss", 4, 8, 2, 0.35, 0.1, 12, 600, 32, 0},
        ChannelCase{"big_groups", 128, 3, 8, 0.03, 0.02, 100, 12, 100, 1},
        ChannelCase{"single_packet_groups", 1, 6, 1, 0.3, 0.1, 3, 2000, 16, 0},
        ChannelCase{"group_ids_wrap", 2, 6, 1, 0.2, 0.05, 4, 66000, 12, 0}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// A decoder that keeps only counts, so that the test itself allocates nothing while it runs.
class CountingDecoder : public CFECGroupDecoder {
 public:
  long data = 0;
  long lost = 0;
  long checksum = 0;

 protected:
  void OnPacketData(uint16_t, uint8_t, const unsigned char* payload) override {
    ++data;
    checksum += payload[0];
  }
  void OnPacketLost(uint16_t, uint8_t) override { ++lost; }
};

TEST(AllocationTest, NothingIsAllocatedAfterCreate) {
  kestrum::testing::SetDebugOutputSink([](const char*, void*) {}, nullptr);
  const int k = 16, groupCount = 8, blockSize = 1000;
  CFECGroupEncoder enc;
  CountingDecoder dec;
  ASSERT_EQ(1, enc.Create(9, groupCount, k, blockSize, 1));
  ASSERT_EQ(1, dec.Create(groupCount, k, blockSize));
  std::vector<uint8_t> payload(blockSize, 0x42);
  fectest::Rng rng(1);
  srand(3);

  kestrum::testing::ScopedAllocationCounter counter;
  unsigned char* p;
  int len;
  for (int g = 0; g < 200; ++g) {
    for (int i = 0; i < k; ++i) {
      ASSERT_EQ(1, enc.AddData(payload.data(), 10 + (g * 7 + i) % (blockSize - 10), g % 50 == 0, &p, &len));
      // Every fifth group loses more than its parity can cover; the others are rebuilt.
      const bool drop = (i < 2) || (g % 5 == 0 && i < 6);
      if (!drop) dec.OnPacket(p, len);
    }
    for (int r = 0; r < 3; ++r) {
      ASSERT_EQ(1, enc.GetNextParityPacket(static_cast<uint16_t>(g), &p, &len));
      dec.OnPacket(p, len);
    }
    ASSERT_EQ(1, enc.GetRandomPacket(static_cast<uint16_t>(g), &p, &len));
    dec.GetMissingCount(static_cast<uint16_t>(g));
  }
  dec.AdvanceWindow(static_cast<uint16_t>(200 + 3 * groupCount));  // a jump past the ring
  dec.Reset();
  const uint64_t allocations = counter.Count();
  kestrum::testing::SetDebugOutputSink(nullptr, nullptr);

  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(dec.data, 0);
  EXPECT_GT(dec.lost, 0);
}

}  // namespace
