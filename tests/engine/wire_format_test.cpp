#include "engine/wire_format.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrum {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireFormat, WorkedExampleDataPacketIsByteExact) {
  uint8_t packet[16] = {};
  WriteDataHeader(packet, 0x1234, 5, 2, 2, 3);
  CBlockWriter block(packet + kPacketHeaderSize, 5);
  ASSERT_TRUE(block.Append("abc", 3, 1, 1));
  ASSERT_EQ(block.Finish(), 5u);

  const Bytes expected = {0x34, 0x12, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00,
                          0x02, 0x00, 0x03, 0x03, 0xE0, 0x61, 0x62, 0x63};
  EXPECT_EQ(Bytes(packet, packet + 16), expected);
  EXPECT_EQ(PacketStreamId(packet), 0x1234u);
  EXPECT_EQ(PacketSequence(packet), 5u);
  EXPECT_EQ(PacketGroupId(packet), 2u);
  EXPECT_EQ(PacketSyncGroupId(packet), 2u);
  EXPECT_EQ(PacketIndex(packet), 3u);
}

TEST(WireFormat, FragmentHeaderBits) {
  struct Case {
    unsigned length;
    int first, last;
    uint16_t header;
  } cases[] = {
      {3, 1, 1, 0x6003},     {0, 0, 0, 0x0000},    {8191, 0, 0, 0x1FFF},
      {1000, 1, 0, 0x43E8},  {500, 0, 1, 0x21F4},  {7, 3, 2, 0x4007},  // only bit 0 counts
      {7, -1, -1, 0x6007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeFragmentHeader(c.length, c.first, c.last), c.header)
        << c.length << " " << c.first << " " << c.last;
  }
  EXPECT_EQ(Bytes(kFlushBlock, kFlushBlock + kFlushBlockSize), (Bytes{0x00, 0x80}));
}

TEST(WireFormat, BlockWriterStopsWhenTheNextFragmentDoesNotFit) {
  // maxPayload 1000: room 1002. Two 600-byte fragments never share a block.
  Bytes block(1002);
  const Bytes payload(600, 0x5A);
  CBlockWriter writer(block.data(), block.size());
  ASSERT_TRUE(writer.Fits(600));
  ASSERT_TRUE(writer.Append(payload.data(), 600, 1, 0));
  EXPECT_FALSE(writer.Fits(600));
  EXPECT_FALSE(writer.Append(payload.data(), 600, 0, 1));
  EXPECT_EQ(writer.Finish(), 602u);
  EXPECT_EQ(ReadLE16(block.data()), 0x8000 | 0x4000 | 600);

  // A full-size fragment fills the block exactly; a zero-length one still needs its header.
  CBlockWriter full(block.data(), block.size());
  ASSERT_TRUE(full.Reserve(1000, 0, 0) != nullptr);
  EXPECT_EQ(full.Room(), 0u);
  EXPECT_FALSE(full.Fits(0));
  EXPECT_EQ(full.Finish(), 1002u);

  CBlockWriter empty(block.data(), block.size());
  EXPECT_EQ(empty.Finish(), 0u);
  EXPECT_TRUE(empty.Empty());
}

TEST(WireFormat, BlockWriterSetsFinalOnlyOnTheLastFragment) {
  Bytes block(64);
  CBlockWriter writer(block.data(), block.size());
  ASSERT_TRUE(writer.Append("hello", 5, 1, 0));
  ASSERT_TRUE(writer.Append("", 0, 0, 0));
  ASSERT_TRUE(writer.Append("world!", 6, 0, 1));
  ASSERT_EQ(writer.Finish(), 2u + 5 + 2 + 0 + 2 + 6);
  EXPECT_EQ(ReadLE16(&block[0]), 0x4005);
  EXPECT_EQ(ReadLE16(&block[7]), 0x0000);
  EXPECT_EQ(ReadLE16(&block[9]), 0x8000 | 0x2006);
}

struct ReadFragment {
  std::string data;
  int first, last;
  bool operator==(const ReadFragment& o) const {
    return data == o.data && first == o.first && last == o.last;
  }
};

std::vector<ReadFragment> ReadAll(const Bytes& area) {
  std::vector<ReadFragment> out;
  CFragmentReader reader(area.data(), area.size());
  _FRAGMENT f;
  while (reader.Next(f)) {
    if (f.length != 0) out.push_back({std::string(reinterpret_cast<const char*>(f.data), f.length), f.first, f.last});
  }
  return out;
}

TEST(WireFormat, FragmentReaderWalksTheChain) {
  // 100 bytes (first), 0 bytes, 200 bytes (last, final), then zero padding to the block area.
  Bytes area(1002, 0);
  CBlockWriter writer(area.data(), area.size());
  ASSERT_TRUE(writer.Append(std::string(100, 'a').data(), 100, 1, 0));
  ASSERT_TRUE(writer.Append(nullptr, 0, 0, 0));
  ASSERT_TRUE(writer.Append(std::string(200, 'b').data(), 200, 0, 1));
  writer.Finish();
  const std::vector<ReadFragment> expected = {{std::string(100, 'a'), 1, 0},
                                              {std::string(200, 'b'), 0, 1}};
  EXPECT_EQ(ReadAll(area), expected);
}

TEST(WireFormat, FragmentReaderStopsAtTheEdgesOfTheArea) {
  // The flush block delivers nothing.
  Bytes flush(10, 0);
  memcpy(flush.data(), kFlushBlock, kFlushBlockSize);
  EXPECT_TRUE(ReadAll(flush).empty());

  // Without a final bit the walk reads the zero padding as empty fragments and stops at the end.
  Bytes noFinal(12, 0);
  WriteLE16(&noFinal[0], MakeFragmentHeader(3, 1, 1));
  memcpy(&noFinal[2], "xyz", 3);
  EXPECT_EQ(ReadAll(noFinal), (std::vector<ReadFragment>{{"xyz", 1, 1}}));

  // A length that runs past the area ends the chain before it.
  Bytes overrun(12, 0);
  WriteLE16(&overrun[0], MakeFragmentHeader(2, 1, 0));
  memcpy(&overrun[2], "ok", 2);
  WriteLE16(&overrun[4], 0x8000 | MakeFragmentHeader(7, 0, 1));  // needs 9 bytes, 8 remain
  EXPECT_EQ(ReadAll(overrun), (std::vector<ReadFragment>{{"ok", 1, 0}}));

  // One odd byte left over is not a header.
  Bytes odd = {0x01, 0x00, 'q', 0x00, 0x00, 0x05};
  EXPECT_EQ(ReadAll(odd), (std::vector<ReadFragment>{{"q", 0, 0}}));
}

// What a receiver may pass on: exactly the chains a sender writes.
TEST(WireFormat, OnlyExactChainsCountAsBlocks) {
  const auto chain = [](std::vector<std::pair<unsigned, bool>> fragments, size_t pad) {
    Bytes b;
    for (const auto& f : fragments) {
      const size_t at = b.size();
      b.resize(at + 2 + f.first, 0x5A);
      WriteLE16(&b[at], static_cast<uint16_t>(MakeFragmentHeader(f.first, 1, 1) | (f.second ? 0x8000 : 0)));
    }
    b.resize(b.size() + pad, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes block;
    bool exact;   // as received, length known
    bool padded;  // as rebuilt, in a larger zeroed area
  };
  Bytes tail = chain({{3, true}}, 4);
  tail[7] = 1;  // a stray byte after the final fragment
  const Case cases[] = {
      {"one final fragment", chain({{3, true}}, 0), true, true},
      {"three fragments, the last final", chain({{3, false}, {0, false}, {5, true}}, 0), true, true},
      {"flush block", Bytes(kFlushBlock, kFlushBlock + kFlushBlockSize), true, true},
      {"padding after the final fragment", chain({{3, true}}, 4), false, true},
      {"no final fragment", chain({{3, false}}, 0), false, false},
      {"final fragment before the end", chain({{3, true}, {2, true}}, 0), false, false},
      {"length running past the block", chain({{9, true}}, 0), false, false},
      {"non-zero byte after the final fragment", tail, false, false},
      {"all zero", Bytes(12, 0), false, false},
      {"one byte", Bytes(1, 0x80), false, false},
  };
  for (const Case& c : cases) {
    Bytes block = c.block;
    if (c.name == std::string("length running past the block")) block.resize(6);
    EXPECT_EQ(IsExactBlock(block.data(), block.size()), c.exact) << c.name;
    EXPECT_EQ(IsPaddedBlock(block.data(), block.size()), c.padded) << c.name;
  }
}

TEST(WireFormat, StatusPacketLayout) {
  uint8_t buffer[kStatusPacketSize + 4];
  memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(WriteStatusPacket(buffer, _STATUS_PACKET{0x89ABCDEF, 0x01020304, 0xFFFF, 0x1234}), 12u);
  const Bytes expected = {0xEF, 0xCD, 0xAB, 0x89, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0x34, 0x12};
  EXPECT_EQ(Bytes(buffer, buffer + 12), expected);
  EXPECT_EQ(buffer[12], 0xEE);

  _STATUS_PACKET read{};
  ASSERT_TRUE(ReadStatusPacket(buffer, 12, read));
  EXPECT_EQ(read.streamId, 0x89ABCDEFu);
  EXPECT_EQ(read.sendTime, 0x01020304u);
  EXPECT_EQ(read.roundId, 0xFFFFu);
  EXPECT_EQ(read.nextGroupId, 0x1234u);
  EXPECT_FALSE(ReadStatusPacket(buffer, 11, read));
}

TEST(WireFormat, RepairRequestLayout) {
  uint8_t buffer[kMaxRequestSize];
  CRepairRequestWriter writer(buffer, 0x1234, 0xAABBCCDD, 7);
  ASSERT_TRUE(writer.AddEntry(0xFFFF, 3));
  ASSERT_TRUE(writer.AddEntry(0x0000, 5));
  ASSERT_EQ(writer.Finish(), 18u);
  const Bytes expected = {0x34, 0x12, 0x00, 0x00, 0xDD, 0xCC, 0xBB, 0xAA, 0x07,
                          0x00, 0x02, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x05};
  EXPECT_EQ(Bytes(buffer, buffer + 18), expected);

  _REQUEST_HEADER header{};
  ASSERT_TRUE(ReadRepairRequest(buffer, 18, header));
  EXPECT_EQ(header.streamId, 0x1234u);
  EXPECT_EQ(header.sendTime, 0xAABBCCDDu);
  EXPECT_EQ(header.roundId, 7u);
  EXPECT_EQ(header.entryCount, 2u);
  EXPECT_EQ(ReadRequestEntry(buffer, 0).groupId, 0xFFFFu);
  EXPECT_EQ(ReadRequestEntry(buffer, 0).needed, 3u);
  EXPECT_EQ(ReadRequestEntry(buffer, 1).groupId, 0u);
  EXPECT_EQ(ReadRequestEntry(buffer, 1).needed, 5u);
}

TEST(WireFormat, RepairRequestAcceptance) {
  uint8_t buffer[kMaxRequestSize + 16] = {};
  struct Case {
    uint16_t count;
    size_t length;
    bool accepted;
  } cases[] = {
      {2, 18, true},      {2, 15, false},  // length must be exactly 12 + 3n
      {2, 21, false},     {0, 12, true},   // an empty request still carries a round-trip sample
      {476, 1440, true},  {477, 1443, false}, {1, 11, false}, {0, 0, false},
  };
  for (const Case& c : cases) {
    WriteLE16(buffer + 10, c.count);
    _REQUEST_HEADER header{};
    EXPECT_EQ(ReadRepairRequest(buffer, c.length, header), c.accepted)
        << "n=" << c.count << " length=" << c.length;
  }
  EXPECT_EQ(kMaxRequestSize, 1440u);

  CRepairRequestWriter writer(buffer, 1, 2, 3);
  for (int i = 0; i < kMaxRequestEntries; ++i) ASSERT_TRUE(writer.AddEntry(static_cast<uint16_t>(i), 1));
  EXPECT_FALSE(writer.AddEntry(999, 1));
  EXPECT_EQ(writer.Finish(), 1440u);
}

TEST(WireFormat, PortsAndSerialOrderWrapIn16Bits) {
  EXPECT_EQ(DataPort(8000), 8000);
  EXPECT_EQ(StatusPort(8000), 8001);
  EXPECT_EQ(RequestPort(8000), 8002);
  EXPECT_EQ(StatusPort(65535), 0);
  EXPECT_EQ(RequestPort(65535), 1);

  EXPECT_TRUE(SerialBefore(65535, 0));
  EXPECT_FALSE(SerialBefore(0, 65535));
  EXPECT_TRUE(SerialBefore(1, 2));
  EXPECT_FALSE(SerialBefore(2, 2));
  EXPECT_TRUE(SerialBefore(0, 0x7FFF));
  EXPECT_FALSE(SerialBefore(0, 0x8001));
  // Half the space apart, the id that was subtracted from comes first.
  EXPECT_TRUE(SerialBefore(0x8000, 0));
  EXPECT_TRUE(SerialBefore(0, 0x8000));

  EXPECT_EQ(SerialDistance(65535, 0), 1);
  EXPECT_EQ(SerialDistance(0, 65535), -1);
  EXPECT_EQ(SerialDistance(7, 7), 0);
  EXPECT_EQ(SerialDistance(0, 0x7FFF), 32767);
  EXPECT_EQ(SerialDistance(0, 0x8000), -32768);
}

}  // namespace
}  // namespace kestrum
