#include "tasks/task_overlapped.h"

#include <cstring>
#include <new>

#include "platform/platform.h"
#include "tasks/record_ring.h"
#include "tasks/task_queue.h"

LONG volatile CTaskOverlapped::m_lOverlappedCount = 0;

CTaskOverlapped::CTaskOverlapped(CTaskOverlappedPool* pool) : OVERLAPPED(), m_lRefCount(1), m_pPool(pool) {
  std::memset(static_cast<OVERLAPPED*>(this), 0, sizeof(OVERLAPPED));
  InterlockedIncrement(&m_lOverlappedCount);
}

CTaskOverlapped::~CTaskOverlapped() { InterlockedDecrement(&m_lOverlappedCount); }

long CTaskOverlapped::AddRef() { return InterlockedIncrement(&m_lRefCount); }

long CTaskOverlapped::Release() {
  const long count = InterlockedDecrement(&m_lRefCount);
  if (count > 0) return count;
  FinalRelease();
  if (m_pPool == nullptr || m_pPool->Put(this) == 0) delete this;
  return count;
}

void CTaskOverlapped::FinalRelease() {}

void CTaskOverlapped::SetPool(CTaskOverlappedPool* pool) { m_pPool = pool; }
CTaskOverlappedPool* CTaskOverlapped::GetPool() const { return m_pPool; }

long CTaskOverlapped::GetTotalCount() { return InterlockedExchangeAdd(&m_lOverlappedCount, 0); }

CSignalOverlapped::CSignalOverlapped(CTaskOverlappedPool* pool)
    : CTaskOverlapped(pool), m_dwParam1(0), m_dwParam2(0), m_dwParam3(0) {}

CSignalOverlapped::CSignalOverlapped(unsigned long param1, unsigned long param2, unsigned long param3)
    : CTaskOverlapped(nullptr),
      m_dwParam1(static_cast<DWORD>(param1)),
      m_dwParam2(static_cast<DWORD>(param2)),
      m_dwParam3(static_cast<DWORD>(param3)) {}

CSignalOverlapped::~CSignalOverlapped() = default;

CIOOverlapped::CIOOverlapped(CTask* task, CTaskOverlappedPool* pool)
    : CTaskOverlapped(pool), m_nIOType(IO_NONE), m_dwError(0), m_dwBytes(0), m_pTask(task) {
  m_pTask->AddRef();
}

CIOOverlapped::~CIOOverlapped() = default;

void CIOOverlapped::Initialize(IO_TYPE type, unsigned long offsetHigh, unsigned long offsetLow) {
  m_nIOType = type;
  m_dwError = 0;
  m_dwBytes = 0;
  hEvent = nullptr;
  OffsetHigh = static_cast<DWORD>(offsetHigh);
  Offset = static_cast<DWORD>(offsetLow);
}

void CIOOverlapped::FinalRelease() {
  if (m_pTask != nullptr) {
    m_pTask->Release();
    m_pTask = nullptr;
  }
}

CTaskOverlappedPool::CTaskOverlappedPool() : CRITICAL_SECTION(), m_pFreeList(nullptr) {
  InitializeCriticalSection(this);
}

CTaskOverlappedPool::~CTaskOverlappedPool() {
  Destroy();
  DeleteCriticalSection(this);
}

int CTaskOverlappedPool::Create() {
  if (m_pFreeList != nullptr) return 1;
  m_pFreeList = new (std::nothrow) kestrum::tasks::RecordRing;
  return m_pFreeList != nullptr ? 1 : 0;
}

void CTaskOverlappedPool::Destroy() {
  kestrum::tasks::RecordRing* list = m_pFreeList;
  if (list == nullptr) return;
  while (CTaskOverlapped* record = list->PopFront()) Discard(record);
  m_pFreeList = nullptr;
  delete list;
}

long CTaskOverlappedPool::Put(CTaskOverlapped* record) {
  if (record == nullptr) return 0;
  long count = 0;
  EnterCriticalSection(this);
  // A pool never created, or destroyed, has no list: the record is not taken. The reference is
  // taken under the lock, so no GetInternal can hand out the record while its count is 0.
  if (m_pFreeList != nullptr && m_pFreeList->PushBack(record)) count = record->AddRef();
  LeaveCriticalSection(this);
  return count;
}

CTaskOverlapped* CTaskOverlappedPool::GetInternal() {
  EnterCriticalSection(this);
  CTaskOverlapped* record = m_pFreeList != nullptr ? m_pFreeList->PopFront() : nullptr;
  LeaveCriticalSection(this);
  return record;
}

void CTaskOverlappedPool::Discard(CTaskOverlapped* record) {
  record->SetPool(nullptr);
  record->Release();
}
