// CTimeoutHeap: growth and limits, order, masked deletion, and a randomised comparison with a
// sorted multiset. CTimeoutClock: the least wait, the wrap, and moving the heap's due times.
#include "tasks/timeout_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

// The due times, in the order ExtractMin gives them, emptying the heap.
std::vector<unsigned long> Drain(CTimeoutHeap& heap) {
  std::vector<unsigned long> due;
  unsigned long d;
  while (heap.ExtractMin(&d, nullptr, nullptr, nullptr)) due.push_back(d);
  return due;
}

TEST(TimeoutHeap, DefaultsGrowByTheIncrementWhenFull) {
  int result = -1;
  CTimeoutHeap heap(&result);
  EXPECT_EQ(1, result);
  EXPECT_EQ(1024, heap.GetSize());
  EXPECT_EQ(0, heap.GetCount());
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(1, heap.Insert(i, 0, 0, 0));
  EXPECT_EQ(1024, heap.GetSize()) << "slot 0 is never used";
  ASSERT_EQ(1, heap.Insert(5000, 0, 0, 0));
  EXPECT_EQ(2048, heap.GetSize());
  EXPECT_EQ(1024, heap.GetCount());
}

TEST(TimeoutHeap, SizesAreRaisedToTheirMinimumsAndTheMaximumHolds) {
  struct Case {
    int initial, maximum, increment;
    int size;          // after Create
    int capacity;      // entries accepted before the first refusal
  } cases[] = {
      {0, 100, 0, 2, 99}, {1, 100, 1, 2, 99}, {2, 2, 1024, 2, 1}, {10, 3, 4, 10, 9}, {4, 9, 4, 4, 8},
  };
  for (const Case& c : cases) {
    CTimeoutHeap heap(nullptr, c.initial, c.maximum, c.increment);
    EXPECT_EQ(c.size, heap.GetSize()) << c.initial << "/" << c.maximum << "/" << c.increment;
    int accepted = 0;
    while (accepted < 1000 && heap.Insert(accepted, 0, 0, 0)) ++accepted;
    EXPECT_EQ(c.capacity, accepted) << c.initial << "/" << c.maximum << "/" << c.increment;
    EXPECT_EQ(c.capacity, heap.GetCount());
  }
}

TEST(TimeoutHeap, ExtractsInDueOrderAndPeekDoesNotRemove) {
  CTimeoutHeap heap;
  unsigned long due = 0, k1 = 0, k2 = 0, k3 = 0;
  EXPECT_EQ(0, heap.PeekMin(&due, &k1, &k2, &k3));
  EXPECT_EQ(0, heap.ExtractMin(&due, &k1, &k2, &k3));
  heap.Insert(30, 3, 33, 333);
  heap.Insert(10, 1, 11, 111);
  heap.Insert(20, 2, 22, 222);
  ASSERT_EQ(1, heap.PeekMin(&due, &k1, &k2, &k3));
  EXPECT_EQ((std::vector<unsigned long>{10, 1, 11, 111}), (std::vector<unsigned long>{due, k1, k2, k3}));
  EXPECT_EQ(3, heap.GetCount());
  ASSERT_EQ(1, heap.PeekMin(nullptr, nullptr, nullptr, &k3)) << "null pointers are skipped";
  ASSERT_EQ(1, heap.ExtractMin(&due, &k1, &k2, &k3));
  EXPECT_EQ((std::vector<unsigned long>{10, 1, 11, 111}), (std::vector<unsigned long>{due, k1, k2, k3}));
  EXPECT_EQ((std::vector<unsigned long>{20, 30}), Drain(heap));
}

TEST(TimeoutHeap, DueTimesCompareAsPlainUnsigned32BitNumbers) {
  CTimeoutHeap heap;
  heap.Insert(0xFFFFFFF0ul, 0, 0, 0);
  heap.Insert(5, 0, 0, 0);
  heap.Insert(0x80000000ul, 0, 0, 0);
  EXPECT_EQ((std::vector<unsigned long>{5, 0x80000000ul, 0xFFFFFFF0ul}), Drain(heap));
}

TEST(TimeoutHeap, DeleteRemovesEveryEntryWhoseSelectedKeysMatch) {
  struct Case {
    unsigned long key1, key2, key3, mask;
    int result;
    int left;
  } cases[] = {
      {7, 0, 0, 1, 1, 2},      // every entry of key1 7
      {7, 1, 0, 3, 1, 4},      // only those whose key2 is also 1
      {7, 1, 9, 7, 1, 5},      // all three keys
      {0, 1, 0, 2, 1, 3},      // key2 alone, any key1
      {7, 1, 0, 0, 0, 6},      // mask 0 removes nothing
      {8, 0, 0, 1, 0, 6},      // no match
  };
  for (const Case& c : cases) {
    CTimeoutHeap heap;
    heap.Insert(50, 7, 1, 9);
    heap.Insert(10, 7, 1, 8);
    heap.Insert(40, 7, 2, 9);
    heap.Insert(20, 7, 3, 9);
    heap.Insert(30, 6, 1, 9);
    heap.Insert(60, 5, 4, 4);
    EXPECT_EQ(c.result, heap.Delete(c.key1, c.key2, c.key3, c.mask)) << c.mask;
    EXPECT_EQ(c.left, heap.GetCount()) << c.mask;
    std::vector<unsigned long> due = Drain(heap);
    EXPECT_TRUE(std::is_sorted(due.begin(), due.end()));
  }
  CTimeoutHeap heap;
  heap.Insert(1, 7, 1, 2);
  heap.Insert(2, 7, 2, 2);
  EXPECT_EQ(1, heap.Delete(7, 1));
  EXPECT_EQ(1, heap.GetCount());
  EXPECT_EQ(1, heap.Delete(7, 2, 2));
  EXPECT_EQ(0, heap.Delete(7));
}

TEST(TimeoutHeap, DeleteRemovesAMatchThatAnEarlierRemovalSiftedUp) {
  // Slots: [1]=1 [2]=10 [3]=2 [4]=20* [5]=30 [6]=3 [7]=4* (* key1 7). Removing slot 4 moves the
  // last entry, 4*, into slot 4; it is earlier than its new parent 10 and rises to slot 2,
  // which an upward scan has already passed.
  CTimeoutHeap heap;
  for (unsigned long due : {1ul, 10ul, 2ul, 20ul, 30ul, 3ul, 4ul}) {
    heap.Insert(due, due == 20 || due == 4 ? 7 : 0, 0, 0);
  }
  EXPECT_EQ(1, heap.Delete(7));
  EXPECT_EQ(5, heap.GetCount());
  EXPECT_EQ(0, heap.Delete(7)) << "no match is left";
  EXPECT_EQ((std::vector<unsigned long>{1, 2, 3, 10, 30}), Drain(heap));
}

TEST(TimeoutHeap, DeleteFromTheMiddleKeepsTheOrder) {
  std::mt19937 random(7);
  CTimeoutHeap heap;
  std::vector<unsigned long> kept;
  for (int i = 0; i < 500; ++i) {
    const unsigned long due = random() % 100000;
    heap.Insert(due, i, 0, 0);
    if (i != 250) kept.push_back(due);
  }
  EXPECT_EQ(1, heap.Delete(250));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, Drain(heap));
}

TEST(TimeoutHeap, DeleteAllKeepsTheStorage) {
  CTimeoutHeap heap(nullptr, 8, 100, 8);
  for (int i = 0; i < 7; ++i) heap.Insert(i, 0, 0, 0);
  heap.DeleteAll();
  EXPECT_EQ(0, heap.GetCount());
  for (int i = 0; i < 7; ++i) heap.Insert(100 - i, 0, 0, 0);
  EXPECT_EQ(8, heap.GetSize()) << "reused without growing";
  EXPECT_EQ(94ul, Drain(heap).front());
}

TEST(TimeoutHeap, InsertOnAHeapNotCreatedIsRefused) {
  CTimeoutHeap heap;
  heap.Insert(1, 0, 0, 0);
  heap.Destroy();
  EXPECT_EQ(0, heap.GetCount());
  EXPECT_EQ(0, heap.GetSize());
  EXPECT_EQ(0, heap.Insert(1, 0, 0, 0)) << "no block list to grow into";
  EXPECT_EQ(0, heap.IncrementSize(16));
  EXPECT_EQ(0, heap.ExtractMin(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, heap.Delete(0, 0, 0, 7));
  ASSERT_EQ(1, heap.Create(4, 16, 4)) << "a destroyed heap can be created again";
  EXPECT_EQ(1, heap.Create(100, 100, 100)) << "already created: nothing changes";
  EXPECT_EQ(4, heap.GetSize());
  EXPECT_EQ(1, heap.Insert(1, 0, 0, 0));
}

TEST(TimeoutHeap, GrowthBeyondA32BitByteCountFails) {
  CTimeoutHeap heap(nullptr, 2, 0x7fffffff, 2);
  EXPECT_EQ(0, heap.IncrementSize(0x7ffffff0)) << "16-byte entries overflow 32 bits";
  EXPECT_EQ(2, heap.GetSize());
  EXPECT_EQ(1, heap.Insert(1, 0, 0, 0));
}

// A small extractable view that lets the test reach Extract of any slot.
class ExposedHeap : public CTimeoutHeap {
 public:
  using CTimeoutHeap::CTimeoutHeap;
  using CTimeoutHeap::Extract;
};

TEST(TimeoutHeap, ExtractOutsideTheHeapReturnsNull) {
  ExposedHeap heap;
  heap.Insert(5, 1, 0, 0);
  EXPECT_EQ(nullptr, heap.Extract(0));
  EXPECT_EQ(nullptr, heap.Extract(2));
  EXPECT_EQ(nullptr, heap.Extract(-1));
  _HEAP_ENTRY* entry = heap.Extract(1);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(5u, entry->dwDueTime);
  EXPECT_EQ(1u, entry->dwKey1);
}

TEST(TimeoutHeap, AgreesWithASortedMultisetOverRandomOperations) {
  using Entry = std::tuple<unsigned long, unsigned long, unsigned long, unsigned long>;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 random(seed);
    CTimeoutHeap heap(nullptr, 4, 0x7fffffff, 4);
    std::multiset<Entry> reference;
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = random() % 100;
      if (op < 55) {
        // Due times cluster so that equal ones are common; some sit at the top of the range.
        const unsigned long due = (random() % 4 == 0) ? 0xFFFFFF00ul + random() % 256 : random() % 2000;
        Entry e{due, random() % 8, random() % 4, random() % 3};
        ASSERT_EQ(1, heap.Insert(std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e)));
        reference.insert(e);
      } else if (op < 90) {
        unsigned long d, k1, k2, k3;
        const int got = heap.ExtractMin(&d, &k1, &k2, &k3);
        ASSERT_EQ(reference.empty() ? 0 : 1, got);
        if (!got) continue;
        ASSERT_EQ(std::get<0>(*reference.begin()), d) << "seed " << seed << " step " << step;
        auto it = reference.find(Entry{d, k1, k2, k3});
        ASSERT_NE(reference.end(), it) << "an entry that was inserted";
        reference.erase(it);
      } else {
        const unsigned long k1 = random() % 8, k2 = random() % 4, k3 = random() % 3, mask = random() % 8;
        size_t removed = 0;
        for (auto it = reference.begin(); it != reference.end();) {
          const bool match = mask != 0 && (!(mask & 1) || std::get<1>(*it) == k1) &&
                             (!(mask & 2) || std::get<2>(*it) == k2) && (!(mask & 4) || std::get<3>(*it) == k3);
          if (match) {
            it = reference.erase(it);
            ++removed;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(removed > 0 ? 1 : 0, heap.Delete(k1, k2, k3, mask)) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(static_cast<int>(reference.size()), heap.GetCount());
    }
    std::vector<unsigned long> expected;
    for (const Entry& e : reference) expected.push_back(std::get<0>(e));
    EXPECT_EQ(expected, Drain(heap));
  }
}

// A time-out nearly due is awaited for one step of the tick count, no longer: on Windows the
// tick count moves in steps of 10 ms or more, here every millisecond.
TEST(TimeoutClock, AWaitIsRaisedToTheTickStepOnly) {
#if defined(_WIN32)
  EXPECT_EQ(10ul, CTimeoutClock::kTickStepMs);
#else
  EXPECT_EQ(1ul, CTimeoutClock::kTickStepMs);
#endif
  const unsigned long step = CTimeoutClock::kTickStepMs;
  const struct {
    unsigned long long left;
    unsigned long wait;
  } cases[] = {{0, step}, {1, std::max(1ul, step)}, {3, std::max(3ul, step)}, {9, std::max(9ul, step)},
               {10, 10}, {11, 11}, {500, 500}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(c.wait, CTimeoutClock::WaitFor(c.left)) << c.left << " ms left";
}

#if !defined(_WIN32)
TEST(TimeoutClock, CountsOnAcrossTheTickWrap) {
  kestrum::testing::ShiftTickCount(0u - GetTickCount() - 10u);  // 10 ms before the wrap
  CTimeoutClock clock;
  clock.Start(nullptr);
  const uint64_t before = clock.Now();
  kestrum::testing::ShiftTickCount(20);
  EXPECT_LT(GetTickCount(), 1000u) << "the tick count wrapped";
  EXPECT_GE(clock.Now() - before, 20u);
  EXPECT_LT(clock.Now() - before, 1000u);
}

// Once 2^30 ms have passed the origin moves, and every due time moves back by as much, so that
// due times stay below 2^32: the order is kept, the overdue clamp to 0, and the heap still sifts
// by the moved times.
TEST(TimeoutClock, MovingTheOriginMovesTheHeapsDueTimesBack) {
  CTimeoutHeap heap;
  CTimeoutClock clock;
  clock.Start(&heap);
  const unsigned long origin = static_cast<unsigned long>(clock.Now());
  const unsigned long later = origin + (1ul << 30) + 5000;  // due 5 s after the move
  ASSERT_EQ(1, heap.Insert(later + 1000, 3, 0, 0));
  ASSERT_EQ(1, heap.Insert(origin + 10, 1, 0, 0));  // overdue by then
  ASSERT_EQ(1, heap.Insert(later, 2, 0, 0));
  kestrum::testing::ShiftTickCount(1u << 30);
  const uint64_t now = clock.Now();
  EXPECT_LT(now, 1000u) << "the clock counts from the moved origin";
  ASSERT_EQ(1, heap.Insert(static_cast<unsigned long>(now + 2000), 4, 0, 0));  // sifts among the moved
  std::vector<unsigned long> keys;
  std::vector<unsigned long> due;
  unsigned long d, key;
  while (heap.ExtractMin(&d, &key, nullptr, nullptr)) {
    due.push_back(d);
    keys.push_back(key);
  }
  EXPECT_EQ((std::vector<unsigned long>{1, 4, 2, 3}), keys);
  ASSERT_EQ(4u, due.size());
  EXPECT_EQ(0u, due[0]);
  EXPECT_NEAR(static_cast<double>(due[2]), static_cast<double>(now) + 5000.0, 1000.0);
  EXPECT_EQ(due[2] + 1000, due[3]);
}
#endif

}  // namespace
