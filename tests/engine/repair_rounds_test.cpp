#include "engine/repair_rounds.h"

#include <climits>
#include <utility>
#include <vector>

#include "engine/stream_limits.h"
#include "gtest/gtest.h"

namespace kestrum {
namespace {

TEST(RepairRoundManager, AverageAndRoundInterval) {
  CRepairRoundManager rounds;
  ASSERT_TRUE(rounds.Create(16));
  EXPECT_EQ(rounds.GetAverage(), 0xFFFFFFFFu);
  EXPECT_EQ(CRepairRoundManager::RoundIntervalFor(rounds.GetAverage()), 2000u);

  EXPECT_EQ(rounds.NewRound(), 1);
  EXPECT_EQ(rounds.GetAverage(), 0xFFFFFFFFu);  // a round without samples changes nothing
  ASSERT_TRUE(rounds.AddSample(1, 30));
  EXPECT_EQ(rounds.GetAverage(), 30u);
  EXPECT_EQ(CRepairRoundManager::RoundIntervalFor(30), 60u);

  // Averages of rounds, not of samples: round 1 averages 30, round 2 (20 + 40 + 60) / 3 = 40.
  rounds.NewRound();
  rounds.AddSample(2, 20);
  rounds.AddSample(2, 40);
  rounds.AddSample(2, 60);
  EXPECT_EQ(rounds.GetAverage(), 35u);

  // Samples of a few ms are raised to 10, giving 20 ms rounds.
  CRepairRoundManager quick;
  ASSERT_TRUE(quick.Create(16));
  quick.NewRound();
  quick.AddSample(1, 4);
  quick.AddSample(1, 0);
  EXPECT_EQ(quick.GetAverage(), 10u);
  EXPECT_EQ(CRepairRoundManager::RoundIntervalFor(10), 20u);
  EXPECT_EQ(CRepairRoundManager::RoundIntervalFor(999), 1998u);
  EXPECT_EQ(CRepairRoundManager::RoundIntervalFor(1000), 2000u);
}

TEST(RepairRoundManager, OnlyRememberedRoundsTakeSamples) {
  CRepairRoundManager rounds;
  ASSERT_TRUE(rounds.Create(4));
  EXPECT_FALSE(rounds.AddSample(0, 50));  // no round has started
  rounds.NewRound();
  rounds.NewRound();
  EXPECT_TRUE(rounds.AddSample(1, 50));  // the previous round still counts
  EXPECT_FALSE(rounds.AddSample(3, 50));  // a round from the future
  for (int i = 0; i < 4; ++i) rounds.NewRound();
  EXPECT_EQ(rounds.GetValidCount(), 4);
  EXPECT_EQ(rounds.GetRound(), 6);
  EXPECT_FALSE(rounds.AddSample(2, 50));  // four rounds back is forgotten
  EXPECT_TRUE(rounds.AddSample(3, 80));
  // Round 1's record was reused by round 5 and cleared; only round 3 has a sample now.
  EXPECT_EQ(rounds.GetAverage(), 80u);
  // Once the samples age out the last average stands.
  for (int i = 0; i < 4; ++i) rounds.NewRound();
  EXPECT_EQ(rounds.GetAverage(), 80u);
}

TEST(RepairRoundManager, OnlyTheStampedSendTimeOfARememberedRoundPasses) {
  CRepairRoundManager rounds;
  ASSERT_TRUE(rounds.Create(4));
  rounds.StampRound(100);  // before any round: nothing to stamp
  EXPECT_FALSE(rounds.IsStamped(0, 100));
  rounds.NewRound();
  EXPECT_FALSE(rounds.IsStamped(1, 0));  // a round without its status packet yet
  rounds.StampRound(1000);
  rounds.NewRound();
  rounds.StampRound(3000);
  EXPECT_TRUE(rounds.IsStamped(1, 1000));
  EXPECT_TRUE(rounds.IsStamped(2, 3000));
  EXPECT_FALSE(rounds.IsStamped(2, 1000));
  EXPECT_FALSE(rounds.IsStamped(1, 999));
  EXPECT_FALSE(rounds.IsStamped(3, 3000));  // a round from the future
  for (int i = 0; i < 4; ++i) rounds.NewRound();
  EXPECT_FALSE(rounds.IsStamped(2, 3000));  // forgotten; its record now belongs to round 6
}

TEST(RequestSourceSet, EachSourceOncePerRoundAndNoneShutOutWhenFull) {
  CRequestSourceSet sources;
  ASSERT_TRUE(sources.Create());
  EXPECT_TRUE(sources.Insert(0x7F000001, 5000));
  EXPECT_FALSE(sources.Insert(0x7F000001, 5000));
  EXPECT_TRUE(sources.Insert(0x7F000001, 5001));  // another port is another source
  EXPECT_TRUE(sources.Insert(0x7F000002, 5000));
  sources.Clear();
  EXPECT_TRUE(sources.Insert(0x7F000001, 5000));
  // Filled far beyond its capacity: every new source still gets in, and most repeats are
  // still told apart.
  sources.Clear();
  int repeatsCaught = 0;
  for (int i = 0; i < 3 * CRequestSourceSet::kCapacity; ++i) {
    EXPECT_TRUE(sources.Insert(0x0A000000u + static_cast<uint32_t>(i), 7000));
  }
  for (int i = 0; i < CRequestSourceSet::kCapacity; ++i) {
    if (!sources.Insert(0x0A000000u + static_cast<uint32_t>(i), 7000)) ++repeatsCaught;
  }
  EXPECT_GT(repeatsCaught, CRequestSourceSet::kCapacity / 2);
}

TEST(RepairRoundManager, RoundIdsWrap) {
  CRepairRoundManager rounds;
  ASSERT_TRUE(rounds.Create(16));
  for (int i = 0; i < 65535; ++i) rounds.NewRound();
  EXPECT_EQ(rounds.GetRound(), 65535);
  EXPECT_EQ(rounds.NewRound(), 0);
  EXPECT_TRUE(rounds.AddSample(65535, 100));
  EXPECT_TRUE(rounds.AddSample(0, 300));
  EXPECT_EQ(rounds.GetAverage(), 200u);
  rounds.Destroy();
  EXPECT_EQ(rounds.GetRound(), 0);
  EXPECT_EQ(rounds.GetCapacity(), 0);
}

std::vector<std::pair<int, int>> Entries(const CRepairMap& map) {
  std::vector<std::pair<int, int>> out;
  map.ForEach([&](uint16_t id, uint8_t count) {
    out.emplace_back(id, count);
    return true;
  });
  return out;
}

TEST(RepairMap, OrderedByNumericIdAndClearable) {
  CRepairMap map;
  ASSERT_TRUE(map.Create());
  EXPECT_TRUE(map.Empty());
  for (int id : {65535, 0, 4096, 63, 64, 1}) map.Set(static_cast<uint16_t>(id), static_cast<uint8_t>(id & 0xFF));
  map.Set(63, 0);  // present with a zero count
  EXPECT_EQ(map.Size(), 6);
  EXPECT_EQ(Entries(map), (std::vector<std::pair<int, int>>{
                              {0, 0}, {1, 1}, {63, 0}, {64, 64}, {4096, 0}, {65535, 255}}));
  uint8_t count = 9;
  EXPECT_TRUE(map.Find(63, count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(map.Find(62, count));

  CRepairMap other;
  ASSERT_TRUE(other.Create());
  other.Swap(map);
  EXPECT_TRUE(map.Empty());
  EXPECT_EQ(other.Size(), 6);
  other.Clear();
  EXPECT_TRUE(other.Empty());
  EXPECT_TRUE(Entries(other).empty());
  EXPECT_FALSE(other.Find(65535, count));
}

TEST(RepairCounts, ScaledByRedundancy) {
  // Parity after each full group, redundancy 1.2.
  const std::pair<int, int> bursts[] = {{8, 2}, {16, 4}, {32, 7}, {64, 13}, {128, 26}, {1, 1}};
  for (const auto& [k, count] : bursts) EXPECT_EQ(ParityBurstCount(k, 1.2f), count) << k;
  EXPECT_EQ(ParityBurstCount(32, 1.0f), 0);
  EXPECT_EQ(ParityBurstCount(128, 3.0f), 128);  // a group has no more parity numbers

  const std::pair<unsigned, int> wants[] = {{1, 2}, {2, 3}, {3, 4}, {5, 6}, {10, 12}, {32, 39}};
  for (const auto& [needed, want] : wants) EXPECT_EQ(RepairPacketCount(needed, 1.2f), want) << needed;
  EXPECT_EQ(RepairPacketCount(128, 2.5f), 255);  // held, not wrapped to 65
  EXPECT_EQ(RepairPacketCount(0, 1.2f), 0);
}

TEST(RepairCounts, RequestsMergeToTheNeediestPerRound) {
  CRepairMap granted, pending;
  ASSERT_TRUE(granted.Create());
  ASSERT_TRUE(pending.Create());
  auto pendingOf = [&](uint16_t id) {
    uint8_t count = 0;
    return pending.Find(id, count) ? static_cast<int>(count) : -1;
  };

  // 3 missing, then 5 missing: 4 packets, then 2 more; 2 missing adds nothing.
  MergeRepairEntry(granted, pending, 7, 3, 1.2f);
  EXPECT_EQ(pendingOf(7), 4);
  MergeRepairEntry(granted, pending, 7, 5, 1.2f);
  EXPECT_EQ(pendingOf(7), 6);
  MergeRepairEntry(granted, pending, 7, 2, 1.2f);
  MergeRepairEntry(granted, pending, 7, 5, 1.2f);
  EXPECT_EQ(pendingOf(7), 6);

  // The send thread takes the pending ones; a needier request later in the round adds the gap.
  pending.Clear();
  MergeRepairEntry(granted, pending, 7, 10, 1.2f);
  EXPECT_EQ(pendingOf(7), 12 - 6);

  // The other order gives the same total.
  CRepairMap granted2, pending2;
  ASSERT_TRUE(granted2.Create());
  ASSERT_TRUE(pending2.Create());
  MergeRepairEntry(granted2, pending2, 65535, 5, 1.2f);
  MergeRepairEntry(granted2, pending2, 65535, 3, 1.2f);
  uint8_t count = 0;
  ASSERT_TRUE(pending2.Find(65535, count));
  EXPECT_EQ(count, 6);

  // A new round (granted emptied) replaces what is still pending from the last one.
  granted.Clear();
  MergeRepairEntry(granted, pending, 7, 1, 1.2f);
  EXPECT_EQ(pendingOf(7), 2);
}

TEST(StreamLimits, RingRuleAndOpenArguments) {
  EXPECT_EQ(RingGroupCount(10000, 30, 1000, 32), 1200);
  EXPECT_EQ(RingGroupCount(1, 1, 1000, 32), 1);       // 128 bytes still make one group
  EXPECT_EQ(RingGroupCount(0.001f, 1, 1000, 32), 0);  // 0.128 bytes truncate to nothing
  // Rings are held at 16384 groups, which 16-bit serial order still compares with a jump of a
  // ring; what asks for more still opens, with that ring, however much more it asks for.
  struct Ring {
    float rate, seconds;
    int maxPayload, groupSize, requested, chosen;
  } rings[] = {
      {102400, 30, 1400, 16, 17555, 16384},   // 100 Mbit/s, 30 s
      {16384, 1, 128, 1, 16384, 16384},
      {16385, 1, 128, 1, 16385, 16384},
      {65535, 1, 128, 1, 65535, 16384},
      {65537, 1, 128, 1, 65537, 16384},       // one more than 16 bits hold
      {409606, 10, 1000, 8, 65537, 16384},
      {1000000, 20, 1400, 32, 57143, 16384},
      {1000000, 23.3f, 1400, 32, 66572, 16384},
      {16384, 32, 1, 1, 67108864, 16384},     // 2^26 groups
      {1e9f, 1e4f, 1, 1, INT_MAX, 16384},     // more groups than an int holds
  };
  for (const Ring& r : rings) {
    EXPECT_EQ(RequestedRingGroupCount(r.rate, r.seconds, r.maxPayload, r.groupSize), r.requested)
        << r.rate << " kbit/s, " << r.seconds << " s, " << r.maxPayload << " bytes, k = " << r.groupSize;
    EXPECT_EQ(RingGroupCount(r.rate, r.seconds, r.maxPayload, r.groupSize), r.chosen)
        << r.rate << " kbit/s, " << r.seconds << " s, " << r.maxPayload << " bytes, k = " << r.groupSize;
  }

  struct Case {
    float rate, seconds, redundancy;
    int maxPayload, groupSize;
    bool valid;
  } cases[] = {
      {10000, 30, 1.2f, 1000, 32, true},  {10000, 30, 1.0f, 8191, 128, true},
      {10000, 30, 1.2f, 1, 1, true},      {0, 30, 1.2f, 1000, 32, false},
      {-5, 30, 1.2f, 1000, 32, false},    {10000, 0, 1.2f, 1000, 32, false},
      {10000, -1, 1.2f, 1000, 32, false}, {10000, 30, 0.99f, 1000, 32, false},
      {10000, 30, 1.2f, 0, 32, false},    {10000, 30, 1.2f, 8192, 32, false},
      {10000, 30, 1.2f, 1000, 0, false},  {10000, 30, 1.2f, 1000, 129, false},
      {0.001f, 1, 1.2f, 1000, 32, false}, {1e30f, 1e30f, 1.2f, 1000, 32, false},
      {__builtin_nanf(""), 30, 1.2f, 1000, 32, false},
      {10000, 30, __builtin_nanf(""), 1000, 32, false},
      {__builtin_inff(), 30, 1.2f, 1000, 32, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SenderArgumentsValid(c.rate, c.seconds, c.redundancy, c.maxPayload, c.groupSize), c.valid)
        << c.rate << " " << c.seconds << " " << c.redundancy << " " << c.maxPayload << " " << c.groupSize;
  }
}

TEST(StreamLimits, DataReceiveBufferHoldsTwentyMillisecondsOfFastStreams) {
  EXPECT_EQ(DataReceiveBufferBytes(2048), 655360);            // the console's default rate
  EXPECT_EQ(DataReceiveBufferBytes(256000), 655360);          // 250 Mbit/s fills it in 20 ms
  EXPECT_EQ(DataReceiveBufferBytes(1000000), 2560000);        // about 1 Gbit/s
  EXPECT_EQ(DataReceiveBufferBytes(1e7f), 16 << 20);          // 10 Gbit/s: held at 16 MiB
  EXPECT_EQ(DataReceiveBufferBytes(__builtin_nanf("")), 655360);
}

}  // namespace
}  // namespace kestrum
