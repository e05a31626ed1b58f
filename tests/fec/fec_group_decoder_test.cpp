// Group decoder: window placement, in-order delivery, rebuild, loss reports only when the ring
// is needed, refused packets, stream changes, the 16-bit wrap and its notices.
#include "fec/fec_group_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fec/fec_codec.h"
#include "fec/packet_header.h"
#include "platform/test_hooks.h"
#include "tests/fec/fec_decoder_recorder.h"
#include "tests/fec/fec_test_util.h"
#include "tests/support/resident_memory.h"

using namespace kestrum;
using fectest::MakePacket;
using fectest::RecordingDecoder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr uint32_t kStream = 77;

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrum::testing::SetDebugOutputSink(
        [](const char* text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }, &trace_);
  }
  void TearDown() override { kestrum::testing::SetDebugOutputSink(nullptr, nullptr); }

  void Create(int groupCount, int k, int blockSize) {
    k_ = k;
    blockSize_ = blockSize;
    ASSERT_EQ(1, dec_.Create(groupCount, k, blockSize));
  }

  // Payload of data packet (group, index): a few recognisable bytes.
  std::vector<uint8_t> Payload(uint16_t group, int index, size_t len = 6) {
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(group * 31 + index * 7 + i + 1);
    return p;
  }

  int Data(uint16_t group, int index, uint16_t sync = 0, uint32_t stream = kStream, size_t len = 6) {
    auto packet = MakePacket(stream, group, sync, static_cast<uint8_t>(index), Payload(group, index, len));
    return dec_.OnPacket(packet.data(), static_cast<int>(packet.size()));
  }

  // Parity number p of the group's data payloads (all of length len).
  int Parity(uint16_t group, int p, uint16_t sync = 0, size_t len = 6) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<const unsigned char*> in;
    for (int i = 0; i < k_; ++i) data.push_back(Payload(group, i, len));
    for (auto& d : data) in.push_back(d.data());
    std::vector<uint8_t> parity(len);
    unsigned char* out = parity.data();
    FECEncode(static_cast<int>(len), in.data(), k_, &out, 1, p);
    auto packet = MakePacket(kStream, group, sync, static_cast<uint8_t>(k_ + p), parity);
    return dec_.OnPacket(packet.data(), static_cast<int>(packet.size()));
  }

  std::vector<uint8_t> Delivered(uint16_t group, int index) { return dec_.payloads[{group, index}]; }

  std::vector<uint8_t> Padded(uint16_t group, int index, size_t len = 6) {
    auto p = Payload(group, index, len);
    p.resize(blockSize_, 0);
    return p;
  }

  RecordingDecoder dec_;
  std::string trace_;
  int k_ = 0;
  int blockSize_ = 0;
};

TEST_F(DecoderTest, FirstPacketPlacesTheWindowAtItsSyncGroup) {
  Create(4, 4, 32);
  EXPECT_EQ(dec_.IsSyncNeeded(), 1);
  EXPECT_EQ(1, Data(9, 0, /*sync=*/7));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "incomplete 7 4", "incomplete 8 4"));
  EXPECT_EQ(trace_, "SyncGroupId: 7, GroupId: 9\n");
  EXPECT_EQ(dec_.GetHeadGroupId(), 9);
  EXPECT_EQ(dec_.GetWindowLength(), 3);
  EXPECT_EQ(dec_.GetStreamId(), kStream);
  EXPECT_EQ(dec_.IsSyncNeeded(), 0);
  EXPECT_EQ(dec_.GetMissingCount(7), 4);
  EXPECT_EQ(dec_.GetMissingCount(9), 3);
  EXPECT_EQ(dec_.GetMissingCount(10), 0);  // not in the window
  EXPECT_EQ(dec_.GetMissingCount(6), 0);
}

TEST_F(DecoderTest, OldestGroupIsDeliveredInOrderAndRebuilt) {
  Create(4, 4, 32);
  EXPECT_EQ(1, Data(0, 0));
  EXPECT_EQ(1, Data(0, 1));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "data 0 0", "data 0 1"));
  EXPECT_EQ(1, Data(0, 3));
  EXPECT_THAT(dec_.Take(), IsEmpty());
  EXPECT_EQ(dec_.GetMissingCount(0), 1);
  EXPECT_EQ(1, Parity(0, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("data 0 2", "data 0 3"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Delivered(0, i), Padded(0, i)) << i;
  // The window moved on to the next group.
  EXPECT_EQ(dec_.GetHeadGroupId(), 1);
  EXPECT_EQ(dec_.GetWindowLength(), 1);
  EXPECT_EQ(0, Data(0, 2));  // now older than the window
}

TEST_F(DecoderTest, RebuildFromParityOnly) {
  Create(2, 3, 16);
  EXPECT_EQ(1, Parity(0, 5));
  EXPECT_EQ(1, Parity(0, 127));
  EXPECT_EQ(1, Parity(0, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "data 0 0", "data 0 1", "data 0 2"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Delivered(0, i), Padded(0, i));
}

TEST_F(DecoderTest, RefusedPackets) {
  Create(4, 4, 32);
  ASSERT_EQ(1, Data(1, 1, /*sync=*/1));
  EXPECT_EQ(0, Data(1, 1, 1)) << "duplicate data";
  ASSERT_EQ(1, Parity(1, 2, 1));
  EXPECT_EQ(0, Parity(1, 2, 1)) << "duplicate parity number";
  // Parity numbers run to 127: index k + 128 and above have no code row.
  for (int index : {4 + 128, 255}) {
    auto bad = MakePacket(kStream, 1, 1, static_cast<uint8_t>(index), Payload(1, 0));
    EXPECT_EQ(0, dec_.OnPacket(bad.data(), static_cast<int>(bad.size()))) << index;
  }
  EXPECT_EQ(dec_.GetMissingCount(1), 2);
  ASSERT_EQ(1, Parity(1, 9, 1));
  dec_.Take();
  ASSERT_EQ(1, Data(1, 3, 1));  // the fourth packet completes and flushes the group
  EXPECT_THAT(dec_.Take(), ElementsAre("data 1 0", "data 1 1", "data 1 2", "data 1 3"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Delivered(1, i), Padded(1, i));

  // A complete group that is not the oldest takes no fifth packet.
  ASSERT_EQ(1, Data(3, 0, 1));
  ASSERT_EQ(1, Data(3, 1, 1));
  ASSERT_EQ(1, Data(3, 2, 1));
  ASSERT_EQ(1, Data(3, 3, 1));
  EXPECT_EQ(0, Parity(3, 0, 1));
}

TEST_F(DecoderTest, LengthsOutsideTheSlotAreRefusedUntouched) {
  Create(4, 4, 8);
  std::vector<uint8_t> shortPacket(10, 0);
  EXPECT_EQ(0, dec_.OnPacket(shortPacket.data(), 10));
  auto longPacket = MakePacket(kStream, 0, 0, 0, std::vector<uint8_t>(9, 1));
  EXPECT_EQ(0, dec_.OnPacket(longPacket.data(), static_cast<int>(longPacket.size())));
  EXPECT_THAT(dec_.Take(), IsEmpty());
  EXPECT_EQ(dec_.IsSyncNeeded(), 1);
  EXPECT_EQ(1, Data(0, 0, 0, kStream, 8));
}

TEST_F(DecoderTest, AnotherStreamRestartsTheWindow) {
  Create(4, 2, 16);
  ASSERT_EQ(1, Data(5, 0, 5));
  ASSERT_EQ(1, Data(6, 0, 5));
  dec_.Take();
  trace_.clear();
  ASSERT_EQ(1, Data(2, 1, /*sync=*/2, /*stream=*/99));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 99"));  // the old groups go without hooks
  EXPECT_EQ(trace_, "SyncGroupId: 2, GroupId: 2\n");
  EXPECT_EQ(dec_.GetStreamId(), 99u);
  EXPECT_EQ(dec_.GetHeadGroupId(), 2);
  EXPECT_EQ(dec_.GetWindowLength(), 1);
  EXPECT_EQ(dec_.GetMissingCount(2), 1);
}

TEST_F(DecoderTest, GroupIdsWrap) {
  Create(4, 2, 16);
  ASSERT_EQ(1, Data(65535, 1, 65535));
  dec_.Take();
  ASSERT_EQ(1, Data(0, 0, 65535));
  EXPECT_THAT(dec_.Take(), ElementsAre("incomplete 65535 1"));
  EXPECT_EQ(dec_.GetHeadGroupId(), 0);
  EXPECT_EQ(dec_.GetWindowLength(), 2);
  ASSERT_EQ(1, Data(65535, 0, 65535));
  // 65535 completes and leaves; 0 becomes the oldest and delivers what it has.
  EXPECT_THAT(dec_.Take(), ElementsAre("data 65535 0", "data 65535 1", "data 0 0"));
  EXPECT_EQ(dec_.GetWindowLength(), 1);
  EXPECT_EQ(dec_.GetHeadGroupId(), 0);
}

TEST_F(DecoderTest, LossIsReportedOnlyWhenTheRingIsNeeded) {
  Create(3, 2, 16);
  ASSERT_EQ(1, Data(0, 1));
  ASSERT_EQ(1, Data(1, 0));
  ASSERT_EQ(1, Data(2, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "incomplete 0 1", "incomplete 1 1"));
  EXPECT_EQ(dec_.GetWindowLength(), 3);
  ASSERT_EQ(1, Data(3, 0));
  // Group 1, now the oldest, delivers what it holds up to its first gap.
  EXPECT_THAT(dec_.Take(), ElementsAre("lost 0 0", "data 0 1", "data 1 0", "incomplete 2 1"));
  EXPECT_EQ(dec_.GetWindowLength(), 3);
  EXPECT_EQ(0, Data(0, 0)) << "group 0 has left the window";
}

// Groups that become the oldest through an eviction are delivered at once when complete, and up
// to their first gap otherwise; they do not wait for the next eviction.
TEST_F(DecoderTest, GroupsBehindAnEvictionAreDeliveredAtOnce) {
  Create(2, 2, 16);
  ASSERT_EQ(1, Data(0, 1));
  ASSERT_EQ(1, Data(1, 0));
  ASSERT_EQ(1, Data(1, 1));
  dec_.Take();
  ASSERT_EQ(1, Data(2, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("lost 0 0", "data 0 1", "data 1 0", "data 1 1", "data 2 0"));
  EXPECT_EQ(dec_.GetHeadGroupId(), 2);
  EXPECT_EQ(dec_.GetWindowLength(), 1);
  EXPECT_EQ(0, Data(1, 0)) << "group 1 has left the window";

  // A status-driven move evicts too: the complete group behind the given-up one follows it.
  Create(3, 2, 16);
  ASSERT_EQ(1, Data(0, 1));
  ASSERT_EQ(1, Data(1, 0));
  ASSERT_EQ(1, Data(1, 1));
  ASSERT_EQ(1, Data(2, 1));
  dec_.Take();
  ASSERT_EQ(1, dec_.AdvanceWindow(3));
  EXPECT_THAT(dec_.Take(), ElementsAre("lost 0 0", "data 0 1", "data 1 0", "data 1 1", "incomplete 2 1"));
  EXPECT_EQ(dec_.GetWindowLength(), 2);
  ASSERT_EQ(1, Data(2, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("data 2 0", "data 2 1"));
}

TEST_F(DecoderTest, JumpBeyondTheRingSkipsGroups) {
  Create(3, 2, 16);
  ASSERT_EQ(1, Data(0, 0));
  dec_.Take();
  trace_.clear();
  ASSERT_EQ(1, Data(10, 0));
  EXPECT_EQ(trace_, "BUFFER OVERFLOW Group Count: 7\n");
  // Group 0 is given up; 1 to 7 never had a slot and are not reported.
  EXPECT_THAT(dec_.Take(), ElementsAre("lost 0 1", "incomplete 8 2", "incomplete 9 2"));
  EXPECT_EQ(dec_.GetHeadGroupId(), 10);
  EXPECT_EQ(dec_.GetWindowLength(), 3);
}

TEST_F(DecoderTest, AdvanceWindowFromStatus) {
  Create(4, 2, 16);
  ASSERT_EQ(1, Data(3, 0, 3));
  dec_.Take();
  EXPECT_EQ(0, dec_.AdvanceWindow(2));
  EXPECT_EQ(1, dec_.AdvanceWindow(3));
  EXPECT_EQ(1, dec_.AdvanceWindow(5));
  EXPECT_THAT(dec_.Take(), ElementsAre("incomplete 3 1", "incomplete 4 2"));
  EXPECT_EQ(1, dec_.AdvanceWindow(4));  // inside the window
  EXPECT_EQ(dec_.GetHeadGroupId(), 5);
  EXPECT_THAT(dec_.Take(), IsEmpty());
}

// Slots are reused: what a delivered payload shows beyond its bytes must be zeros, for received
// and rebuilt packets alike, not an older group's leftovers.
TEST_F(DecoderTest, DeliveredPayloadsAreZeroPaddedAfterSlotReuse) {
  Create(1, 2, 40);
  ASSERT_EQ(1, Data(0, 0, 0, kStream, 40));
  ASSERT_EQ(1, Data(0, 1, 0, kStream, 40));
  ASSERT_EQ(1, Data(1, 1, 0, kStream, 3));
  ASSERT_EQ(1, Parity(1, 0, 0, 3));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "data 0 0", "data 0 1", "data 1 0", "data 1 1"));
  EXPECT_EQ(Delivered(1, 0), Padded(1, 0, 3));
  EXPECT_EQ(Delivered(1, 1), Padded(1, 1, 3));
}

TEST_F(DecoderTest, ResetUnlocks) {
  Create(4, 2, 16);
  ASSERT_EQ(1, Data(0, 0));
  dec_.Reset();
  EXPECT_EQ(dec_.IsSyncNeeded(), 1);
  EXPECT_EQ(dec_.GetWindowLength(), 0);
  EXPECT_EQ(dec_.GetStreamId(), 0u);
  dec_.Take();
  ASSERT_EQ(1, Data(0, 0));
  EXPECT_THAT(dec_.Take(), ElementsAre("sync 77", "data 0 0"));
}

TEST_F(DecoderTest, CreateRefusesBadSizes) {
  EXPECT_EQ(0, dec_.Create(0, 4, 16));
  EXPECT_EQ(0, dec_.Create(4, 0, 16));
  EXPECT_EQ(0, dec_.Create(4, 129, 16));
  EXPECT_EQ(0, dec_.OnPacket(MakePacket(1, 0, 0, 0, {1}).data(), 12));
  EXPECT_EQ(1, dec_.Create(4, 128, 16));
}

}  // namespace

namespace {

using kestrum::test::ResidentBytes;

class CountingDecoder : public CFECGroupDecoder {
 public:
  int delivered = 0, lost = 0;

 protected:
  void OnPacketData(uint16_t, uint8_t, const unsigned char*) override { ++delivered; }
  void OnPacketLost(uint16_t, uint8_t) override { ++lost; }
};

}  // namespace

// A ring sized for a fast link is gigabytes; a stream that loses nothing holds a group or two
// at a time, and must touch only their storage, however far it runs through the ring.
TEST(DecoderStorage, ALosslessStreamTouchesOnlyWhatItsWindowHolds) {
  if (ResidentBytes() < 0) GTEST_SKIP() << "no /proc/self/statm to read resident memory from";
  constexpr int kGroups = 16384, kK = 64, kBlock = 1402, kStreamGroups = 1500;
  CountingDecoder decoder;
  ASSERT_EQ(1, decoder.Create(kGroups, kK, kBlock));
  // One packet buffer, renamed for each packet: the test itself allocates nothing on the way.
  std::vector<uint8_t> packet = MakePacket(kStream, 0, 0, 0, std::vector<uint8_t>(kBlock, 0x3C));
  const auto feed = [&](int group, int index) {
    SetPacketGroupId(packet.data(), static_cast<uint16_t>(group));
    SetPacketIndex(packet.data(), static_cast<uint8_t>(index));
    return decoder.OnPacket(packet.data(), static_cast<int>(packet.size()));
  };
  const long long before = ResidentBytes();
  for (int g = 0; g < kStreamGroups; ++g) {
    for (int i = 0; i < kK; ++i) {
      // Every group lacks its first packet until the next group has begun: two groups at once.
      if (i == 1 && g > 0) {
        ASSERT_EQ(1, feed(g - 1, 0));
      }
      if (i == 0 && g + 1 < kStreamGroups) continue;
      ASSERT_EQ(1, feed(g, i));
    }
  }
  EXPECT_EQ(decoder.delivered, kStreamGroups * kK);
  EXPECT_EQ(decoder.lost, 0);
  // 1500 groups of 181 KiB went through: 270 MiB, had each been given its own place.
  EXPECT_LT(ResidentBytes() - before, 16ll << 20);
}
