// The stream ring: its walk-through across the wrap, the refusals, and one producer and one
// consumer thread moving 1 GiB byte-exact through a small ring.
#include "client/stream_ring_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

class RingView : public CStreamRingBuffer {
 public:
  char* Block() { return m_pBuffer; }
  int ReadPos() { return m_nReadPos; }
  int WritePos() { return m_nWritePos; }
};

// Writes `count` bytes (values from `next` on) through the producer interface.
void Produce(CStreamRingBuffer& ring, int count, unsigned char& next) {
  while (count > 0) {
    void* region = nullptr;
    int room = ring.GetNextFreeRegion(&region);
    ASSERT_GT(room, 0);
    if (room > count) room = count;
    for (int i = 0; i < room; ++i) static_cast<unsigned char*>(region)[i] = next++;
    ASSERT_EQ(1, ring.AppendData(room));
    count -= room;
  }
}

TEST(StreamRingBuffer, RingIsRaisedToTheSpillSize) {
  RingView ring;
  ASSERT_EQ(1, ring.Create(50, 100));
  EXPECT_EQ(100, ring.GetBufferSize());
  EXPECT_EQ(100, ring.GetFreeLength());
  EXPECT_EQ(0, ring.GetDataLength());
  ring.Block()[199] = 1;  // the block holds ring and spill area (ASan checks the bound)
}

TEST(StreamRingBuffer, WalkThroughAcrossTheWrap) {
  RingView ring;
  ASSERT_EQ(1, ring.Create(8, 4));
  unsigned char next = 0;
  Produce(ring, 6, next);                 // bytes 0..5 at positions 0..5
  ASSERT_EQ(1, ring.AdvanceReadPos(4));
  Produce(ring, 4, next);                 // bytes 6..9 at positions 6, 7, 0, 1
  EXPECT_EQ(2, ring.WritePos());
  EXPECT_EQ(6, ring.GetDataLength());

  EXPECT_EQ(ring.Block() + 4, ring.PeekData(4));  // 4, 5, 6, 7: no copy needed
  ring.Block()[8] = 0x55;
  ring.Block()[9] = 0x55;
  ASSERT_EQ(1, ring.AdvanceReadPos(2));
  auto* bytes = static_cast<unsigned char*>(ring.PeekData(4));
  ASSERT_EQ(reinterpret_cast<unsigned char*>(ring.Block() + 6), bytes);
  EXPECT_EQ(6, bytes[0]);
  EXPECT_EQ(7, bytes[1]);
  EXPECT_EQ(8, bytes[2]);  // copied from position 0 into the spill area
  EXPECT_EQ(9, bytes[3]);

  // More than the spill size is refused, even with enough data.
  EXPECT_EQ(nullptr, ring.PeekData(5));
  EXPECT_EQ(0, ring.AdvanceReadPos(5));
  EXPECT_EQ(4, ring.GetDataLength());
}

TEST(StreamRingBuffer, FullAndEmptyRingsAtTheSamePosition) {
  RingView ring;
  ASSERT_EQ(1, ring.Create(8, 4));
  unsigned char next = 0;
  Produce(ring, 8, next);
  void* region = &next;
  EXPECT_EQ(0, ring.GetNextFreeRegion(&region));
  EXPECT_EQ(&next, region);  // untouched
  EXPECT_EQ(0, ring.AppendData(1));

  // Drain to an empty ring whose positions are both 5.
  ASSERT_EQ(1, ring.AdvanceReadPos(4));
  ASSERT_EQ(1, ring.AdvanceReadPos(4));
  Produce(ring, 5, next);
  ASSERT_EQ(1, ring.AdvanceReadPos(4));
  ASSERT_EQ(1, ring.AdvanceReadPos(1));
  ASSERT_EQ(5, ring.ReadPos());
  ASSERT_EQ(5, ring.WritePos());
  EXPECT_EQ(3, ring.GetNextFreeRegion(&region));
  EXPECT_EQ(ring.Block() + 5, region);
}

TEST(StreamRingBuffer, RefusesBadSizesAndCounts) {
  struct SizeCase {
    int ring, spill;
  };
  // Negative sizes; an empty ring (positions are taken modulo its size); sums beyond INT_MAX,
  // which would otherwise wrap to a short block.
  for (const SizeCase& c : {SizeCase{-1, 16}, SizeCase{16, -1}, SizeCase{0, 0}, SizeCase{INT_MAX, 1},
                            SizeCase{INT_MAX / 2 + 1, INT_MAX / 2 + 1}, SizeCase{2, INT_MAX}}) {
    RingView ring;
    EXPECT_EQ(0, ring.Create(c.ring, c.spill)) << c.ring << " + " << c.spill;
    EXPECT_EQ(nullptr, ring.Block());
    EXPECT_EQ(0, ring.GetBufferSize());
  }

  RingView ring;
  void* region = nullptr;
  // Never created: nothing is computed modulo 0.
  EXPECT_EQ(0, ring.GetNextFreeRegion(&region));
  EXPECT_EQ(0, ring.AppendData(0));
  EXPECT_EQ(nullptr, ring.PeekData(0));
  EXPECT_EQ(0, ring.AdvanceReadPos(0));

  ASSERT_EQ(1, ring.Create(8, 4));
  unsigned char next = 0;
  Produce(ring, 3, next);
  // Negative counts pass no check.
  EXPECT_EQ(0, ring.AppendData(-1));
  EXPECT_EQ(0, ring.AppendData(INT_MIN));
  EXPECT_EQ(nullptr, ring.PeekData(-1));
  EXPECT_EQ(0, ring.AdvanceReadPos(-2));
  EXPECT_EQ(3, ring.GetDataLength());
  EXPECT_EQ(0, ring.ReadPos());
  EXPECT_EQ(3, ring.WritePos());
  EXPECT_EQ(nullptr, ring.PeekData(4));  // more than is there

  // A failed Create leaves the object not created, even after a good one.
  EXPECT_EQ(0, ring.Create(-1, 16));
  EXPECT_EQ(nullptr, ring.Block());
  EXPECT_EQ(0, ring.GetDataLength());
}

// One producer and one consumer thread; every byte is checked in order. The consumer's request
// sizes vary, so that many requests run across the wrap into the spill area.
TEST(StreamRingBuffer, TwoThreadsMoveOneGibibyteByteExact) {
  constexpr uint64_t kTotal = uint64_t{1} << 30;
  constexpr int kSpill = 1500;
  CStreamRingBuffer ring;
  ASSERT_EQ(1, ring.Create(65521, kSpill));  // an odd size: the wrap moves around

  auto pattern = [](uint64_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 13)); };
  std::thread producer([&] {
    uint64_t written = 0;
    while (written < kTotal) {
      void* region = nullptr;
      int room = ring.GetNextFreeRegion(&region);
      if (room == 0) {
        std::this_thread::yield();
        continue;
      }
      if (static_cast<uint64_t>(room) > kTotal - written) room = static_cast<int>(kTotal - written);
      auto* out = static_cast<unsigned char*>(region);
      for (int i = 0; i < room; ++i) out[i] = pattern(written + static_cast<uint64_t>(i));
      ring.AppendData(room);
      written += static_cast<uint64_t>(room);
    }
  });

  uint64_t read = 0;
  uint64_t mismatches = 0;
  int want = 1;
  while (read < kTotal) {
    if (static_cast<uint64_t>(want) > kTotal - read) want = static_cast<int>(kTotal - read);
    auto* bytes = static_cast<const unsigned char*>(ring.PeekData(want));
    if (bytes == nullptr) {
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < want; ++i) mismatches += bytes[i] != pattern(read + static_cast<uint64_t>(i));
    ASSERT_EQ(1, ring.AdvanceReadPos(want));
    read += static_cast<uint64_t>(want);
    want = want * 7 % kSpill + 1;
  }
  producer.join();
  EXPECT_EQ(0u, mismatches);
  EXPECT_EQ(0, ring.GetDataLength());
}

}  // namespace
