// Overlapped records and pools: the reference rules, the live count, FIFO pools, and pools that
// are not (or no longer) created.
#include "tasks/task_overlapped.h"

#include <gtest/gtest.h>

#include "tasks/task_queue.h"

namespace {

class SignalPool : public CTaskOverlappedPoolEx<CSignalOverlapped> {
 public:
  long BasePut(CTaskOverlapped* record) { return CTaskOverlappedPool::Put(record); }
};

TEST(TaskOverlapped, RecordWithoutAPoolIsDeletedByItsLastRelease) {
  const long before = CTaskOverlapped::GetTotalCount();
  auto* record = new CSignalOverlapped(1, 2, 3);
  EXPECT_EQ(before + 1, CTaskOverlapped::GetTotalCount());
  EXPECT_EQ(nullptr, record->GetPool());
  EXPECT_EQ(2, record->AddRef());
  EXPECT_EQ(1, record->Release());
  EXPECT_EQ(0, record->Release());
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount());
}

TEST(TaskOverlapped, PooledRecordReturnsToItsPoolWithOneReference) {
  SignalPool pool;
  ASSERT_EQ(1, pool.Create());
  EXPECT_EQ(nullptr, pool.Get()) << "an empty pool";
  const long before = CTaskOverlapped::GetTotalCount();
  auto* record = new CSignalOverlapped(&pool);
  EXPECT_EQ(&pool, record->GetPool());
  EXPECT_EQ(0, record->Release());
  EXPECT_EQ(before + 1, CTaskOverlapped::GetTotalCount()) << "kept by the pool";
  CSignalOverlapped* again = pool.Get();
  EXPECT_EQ(record, again);
  EXPECT_EQ(2, again->AddRef()) << "the taker holds the one reference";
  again->Release();
  again->Release();
  EXPECT_EQ(record, pool.Get());
  pool.Destroy();
  EXPECT_EQ(before + 1, CTaskOverlapped::GetTotalCount()) << "a record outside the pool lives on";
  EXPECT_EQ(0, record->Release()) << "released after the pool's Destroy";
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount()) << "deleted, not put into a destroyed pool";
}

TEST(TaskOverlapped, PoolIsFirstInFirstOut) {
  SignalPool pool;
  ASSERT_EQ(1, pool.Create());
  CSignalOverlapped* records[40];
  for (auto*& r : records) r = new CSignalOverlapped(&pool);
  // More than the list's first allocation, so that it grows with records in it.
  for (auto* r : records) r->Release();
  for (auto* r : records) EXPECT_EQ(r, pool.Get());
  EXPECT_EQ(nullptr, pool.Get());
  for (auto* r : records) r->Release();
}

TEST(TaskOverlapped, DestroyingAPoolDeletesTheRecordsItHolds) {
  const long before = CTaskOverlapped::GetTotalCount();
  {
    SignalPool pool;
    ASSERT_EQ(1, pool.Create());
    (new CSignalOverlapped(&pool))->Release();
    (new CSignalOverlapped(&pool))->Release();
    EXPECT_EQ(before + 2, CTaskOverlapped::GetTotalCount());
    pool.Destroy();
    EXPECT_EQ(before, CTaskOverlapped::GetTotalCount());
    ASSERT_EQ(1, pool.Create()) << "created again";
    (new CSignalOverlapped(&pool))->Release();
  }
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount()) << "the destructor destroys too";
}

TEST(TaskOverlapped, PoolNeverCreatedTakesNothingAndLeaksNothing) {
  const long before = CTaskOverlapped::GetTotalCount();
  SignalPool pool;
  EXPECT_EQ(nullptr, pool.Get());
  auto* record = new CSignalOverlapped(&pool);
  EXPECT_EQ(0, record->Release());
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount()) << "deleted instead of put into no list";
  auto* direct = new CSignalOverlapped(1, 1, 1);
  EXPECT_EQ(0, pool.Put(direct)) << "Put refuses without a list";
  EXPECT_EQ(0, direct->Release()) << "the refused Put took no reference";
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount());
}

TEST(TaskOverlapped, PoolOfOneClassNeitherKeepsNorLeaksAnotherClass) {
  CTask task(nullptr);
  SignalPool pool;
  ASSERT_EQ(1, pool.Create());
  const long before = CTaskOverlapped::GetTotalCount();
  auto* io = new CIOOverlapped(&task, &pool);
  EXPECT_EQ(0, io->Release()) << "refused by Put, so deleted";
  EXPECT_EQ(before, CTaskOverlapped::GetTotalCount());

  // A record of another class that reached the list through the base's Put.
  auto* stray = new CIOOverlapped(&task, &pool);
  auto* signal = new CSignalOverlapped(&pool);
  EXPECT_EQ(2, pool.BasePut(stray));
  stray->Release();  // its creator's reference: now only the pool holds it
  signal->Release();
  EXPECT_EQ(signal, pool.Get()) << "the record of the pool's class still comes out";
  EXPECT_EQ(before + 1, CTaskOverlapped::GetTotalCount()) << "the stray one was deleted, not leaked";
  signal->SetPool(nullptr);
  signal->Release();
  EXPECT_EQ(1, task.AddRef() - 1) << "the deleted I/O records gave their task references back";
  task.Release();
}

TEST(TaskOverlapped, IORecordHoldsItsTaskUntilTheFinalRelease) {
  CTask task(nullptr);
  const auto count = [&] {
    task.AddRef();
    return task.Release();
  };
  EXPECT_EQ(1, count());
  CTaskOverlappedPool pool;
  ASSERT_EQ(1, pool.Create());
  auto* pooled = new CIOOverlapped(&task, &pool);
  auto* plain = new CIOOverlapped(&task, nullptr);
  EXPECT_EQ(3, count());
  EXPECT_EQ(&task, plain->m_pTask);
  EXPECT_EQ(CIOOverlapped::IO_NONE, plain->m_nIOType);
  plain->AddRef();
  plain->Release();
  EXPECT_EQ(3, count()) << "only the final release drops the task";
  plain->Release();
  EXPECT_EQ(2, count());
  pooled->Release();
  EXPECT_EQ(1, count()) << "also when the record goes to a pool";
  pool.Destroy();
}

}  // namespace
