#include "engine/send_queue.h"

#include <string.h>

#include <vector>

#include "gtest/gtest.h"

namespace kestrum {
namespace {

struct Popped {
  int length = -1, first = -1, last = -1, sync = -1;
  std::vector<uint8_t> data;
};

bool PopOne(CSendQueue& queue, Popped& out) {
  out.data.assign(static_cast<size_t>(queue.GetMaxLength()) + 1, 0xCC);
  if (!queue.Pop(out.data.data(), out.length, out.first, out.last, out.sync)) return false;
  out.data.resize(static_cast<size_t>(out.length));
  return true;
}

TEST(SendQueue, FirstInFirstOutWithFlagsAndBytes) {
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(1000, 16));
  EXPECT_EQ(queue.GetFreeCount(), 16);
  EXPECT_EQ(queue.PeekLength(), -1);

  const std::vector<uint8_t> a(1000, 0xA1), b(1, 0xB2);
  ASSERT_TRUE(queue.Push(a.data(), 1000, 1, 0, 0));
  ASSERT_TRUE(queue.Push(b.data(), 1, 0, 1, 1));
  ASSERT_TRUE(queue.Push(nullptr, 0, 1, 1, 0));  // a zero-length fragment is queued too
  EXPECT_EQ(queue.GetQueuedCount(), 3);
  EXPECT_EQ(queue.PeekLength(), 1000);

  Popped p;
  ASSERT_TRUE(PopOne(queue, p));
  EXPECT_EQ(p.length, 1000);
  EXPECT_EQ(p.first, 1);
  EXPECT_EQ(p.last, 0);
  EXPECT_EQ(p.sync, 0);
  EXPECT_EQ(p.data, a);
  ASSERT_TRUE(PopOne(queue, p));
  EXPECT_EQ(p.length, 1);
  EXPECT_EQ(p.last, 1);
  EXPECT_EQ(p.sync, 1);
  EXPECT_EQ(p.data, b);
  ASSERT_TRUE(PopOne(queue, p));
  EXPECT_EQ(p.length, 0);
  EXPECT_FALSE(PopOne(queue, p));
  EXPECT_EQ(queue.GetFreeCount(), 16);
}

TEST(SendQueue, RefusesWhenFullOrTooLong) {
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(100, 16));
  uint8_t data[101] = {};
  EXPECT_FALSE(queue.Push(data, 101, 0, 0, 0));
  EXPECT_EQ(queue.GetFreeCount(), 16);
  for (int i = 0; i < 16; ++i) {
    data[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(queue.Push(data, 100, 0, 0, 0)) << i;
  }
  EXPECT_FALSE(queue.Push(data, 1, 0, 0, 0));
  EXPECT_EQ(queue.GetFreeCount(), 0);

  // Slots keep cycling in order after the queue has been full.
  for (int round = 0; round < 40; ++round) {
    Popped p;
    ASSERT_TRUE(PopOne(queue, p));
    EXPECT_EQ(p.data[0], static_cast<uint8_t>(round));
    data[0] = static_cast<uint8_t>(round + 16);
    ASSERT_TRUE(queue.Push(data, 100, 0, 0, 0));
  }
}

TEST(SendQueue, DestroyAndRecreate) {
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(8, 2));
  ASSERT_TRUE(queue.Push("12345678", 8, 1, 1, 1));
  queue.Destroy();
  int length, first, last, sync;
  uint8_t dest[8];
  EXPECT_FALSE(queue.Pop(dest, length, first, last, sync));
  EXPECT_FALSE(queue.Push("x", 1, 0, 0, 0));
  ASSERT_TRUE(queue.Create(8, 4));
  EXPECT_EQ(queue.GetQueuedCount(), 0);
  EXPECT_EQ(queue.GetFreeCount(), 4);
  EXPECT_FALSE(queue.Create(8, 0));
}

}  // namespace
}  // namespace kestrum
