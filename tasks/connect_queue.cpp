#include "tasks/connect_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "tasks/task_queue.h"

namespace {

constexpr int kNoErrorReported = 10000;

int SocketError() {
  const int error = WSAGetLastError();
  return error == 0 ? kNoErrorReported : error;
}

// Leaves the socket without network events, so that its number can be closed and reused.
void Deselect(SOCKET socket) { WSAEventSelect(socket, nullptr, 0); }

// Posts the record to its task's queue; the queue takes the packet's reference.
bool Post(CIOOverlapped* overlapped) {
  CTask* task = overlapped->m_pTask;
  return task != nullptr && task->GetTaskQueue() != nullptr &&
         task->GetTaskQueue()->Signal(task->GetTaskId(), overlapped) != 0;
}

DWORD WINAPI WatcherThread(LPVOID queue) { return static_cast<CConnectQueue*>(queue)->Run(); }

}  // namespace

// ---- CSocketEntry ----------------------------------------------------------------------------------

CConnectQueue::CSocketEntry::CSocketEntry(SOCKET socket, CIOOverlapped* overlapped)
    : m_hSocket(socket), m_pOverlapped(overlapped) {
  m_pOverlapped->AddRef();
}

CConnectQueue::CSocketEntry::~CSocketEntry() {
  if (m_pOverlapped != nullptr) m_pOverlapped->Release();
}

void CConnectQueue::CSocketEntry::Finish(DWORD error) {
  // Deselected before the post: the handler may close the socket and its number be reused.
  Deselect(m_hSocket);
  m_pOverlapped->m_dwError = error;
  Post(m_pOverlapped);
}

int CConnectQueue::CSocketEntry::Check(void*) {
  WSANETWORKEVENTS events;
  std::memset(&events, 0, sizeof events);
  // Without the event: enumerating with it would reset the group's shared event, and a connect
  // of the group that finished since its own check would never be reported.
  if (WSAEnumNetworkEvents(m_hSocket, nullptr, &events) != 0) {
    Finish(static_cast<DWORD>(SocketError()));
    return 1;
  }
  if (!(events.lNetworkEvents & FD_CONNECT)) return 0;
  Finish(static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]));
  return 1;
}

// ---- CSocketArray ----------------------------------------------------------------------------------

CConnectQueue::CSocketArray::CSocketArray() : m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CConnectQueue::CSocketArray::~CSocketArray() {
  for (CSocketEntry* entry : m_entries) {
    Deselect(entry->m_hSocket);  // not left selected onto an event that is about to close
    delete entry;
  }
  m_entries.clear();
  if (m_hEvent != nullptr) CloseHandle(m_hEvent);
}

int CConnectQueue::CSocketArray::Add(SOCKET socket, CIOOverlapped* overlapped) {
  CSocketEntry* entry = new (std::nothrow) CSocketEntry(socket, overlapped);
  if (entry == nullptr) return 0;
  m_entries.push_back(entry);
  return 1;
}

void CConnectQueue::CSocketArray::Process() {
  size_t i = 0;
  while (i < m_entries.size()) {
    if (m_entries[i]->Check(m_hEvent)) {
      delete m_entries[i];
      m_entries.erase(m_entries.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void CConnectQueue::CSocketArray::FailAll(DWORD error) {
  for (CSocketEntry* entry : m_entries) {
    entry->Finish(error);
    delete entry;
  }
  m_entries.clear();
}

// ---- CSocketHeap -----------------------------------------------------------------------------------

CConnectQueue::CSocketHeap::CSocketHeap() { InitializeCriticalSection(&m_csLock); }

CConnectQueue::CSocketHeap::~CSocketHeap() {
  DeleteAll();
  DeleteCriticalSection(&m_csLock);
}

int CConnectQueue::CSocketHeap::CreateGroups() {
  for (int i = 0; i < kGroupCount; ++i) {
    CSocketArray* group = new (std::nothrow) CSocketArray;
    if (group == nullptr || !group->Created()) {
      delete group;
      DeleteAll();
      return 0;
    }
    m_heap.push_back(group);
    m_groups.push_back(group);
  }
  return 1;
}

void CConnectQueue::CSocketHeap::DeleteAll() {
  for (CSocketArray* group : m_groups) delete group;
  m_groups.clear();
  m_heap.clear();
}

void CConnectQueue::CSocketHeap::Rebalance() {
  if (m_heap.size() < 2) return;
  std::make_heap(m_heap.begin(), m_heap.end(),
                 [](const CSocketArray* a, const CSocketArray* b) { return a->GetCount() > b->GetCount(); });
}

// ---- CConnectQueue ---------------------------------------------------------------------------------

CConnectQueue::CConnectQueue() : m_pSocketHeap(nullptr), m_hThread(nullptr), m_hWakeEvent(nullptr), m_bRunning(0) {}

CConnectQueue::~CConnectQueue() { Stop(); }

int CConnectQueue::Start() {
  if (m_pSocketHeap != nullptr) return 1;
  InterlockedExchange(&m_bRunning, 1);
  m_pSocketHeap = new (std::nothrow) CSocketHeap;
  if (m_pSocketHeap == nullptr || !m_pSocketHeap->CreateGroups()) {
    Stop();
    return 0;
  }
  m_hWakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_hWakeEvent == nullptr) {
    Stop();
    return 0;
  }
  m_hThread = CreateThread(nullptr, 0, WatcherThread, this, 0, nullptr);
  if (m_hThread == nullptr) {
    Stop();
    return 0;
  }
  return 1;
}

void CConnectQueue::Stop() {
  InterlockedExchange(&m_bRunning, 0);
  if (m_hThread != nullptr) {
    SetEvent(m_hWakeEvent);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_hWakeEvent != nullptr) {
    CloseHandle(m_hWakeEvent);
    m_hWakeEvent = nullptr;
  }
  delete m_pSocketHeap;  // every pending entry releases its record; nothing is posted
  m_pSocketHeap = nullptr;
}

int CConnectQueue::Connect(SOCKET socket, unsigned long address, unsigned short port, CIOOverlapped* overlapped) {
  if (overlapped == nullptr || overlapped->m_pTask == nullptr) return WSAEINVAL;
  if (m_pSocketHeap == nullptr) return WSAENETDOWN;
  m_pSocketHeap->Lock();
  int result;
  if (InterlockedCompareExchange(&m_bRunning, 0, 0) == 0) {
    result = WSAENETDOWN;  // the watcher has ended: a pending connect would never be reported
  } else {
    CSocketArray* group = m_pSocketHeap->Front();
    if (WSAEventSelect(socket, group->m_hEvent, FD_CONNECT) != 0) {
      result = SocketError();
    } else {
      sockaddr_in to;
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = static_cast<uint32_t>(address);
      if (connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        Deselect(socket);
        overlapped->m_dwError = 0;
        // A failed post would leave the caller waiting for a completion that never comes.
        result = Post(overlapped) ? 0 : SocketError();
      } else {
        result = SocketError();
        if (result == WSAEWOULDBLOCK) {
          if (group->Add(socket, overlapped)) {
            m_pSocketHeap->Rebalance();
            result = WSA_IO_PENDING;
          } else {
            Deselect(socket);
            result = WSAENOBUFS;
          }
        } else {
          Deselect(socket);
        }
      }
    }
  }
  m_pSocketHeap->Unlock();
  return result;
}

DWORD CConnectQueue::Run() {
  HANDLE handles[kGroupCount + 1];
  handles[0] = m_hWakeEvent;
  for (int k = 0; k < kGroupCount; ++k) handles[k + 1] = m_pSocketHeap->m_groups[static_cast<size_t>(k)]->m_hEvent;
  while (InterlockedCompareExchange(&m_bRunning, 0, 0) != 0) {
    const DWORD result = WaitForMultipleObjects(kGroupCount + 1, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      ResetEvent(m_hWakeEvent);
    } else if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + kGroupCount) {
      CSocketArray* group = m_pSocketHeap->m_groups[result - WAIT_OBJECT_0 - 1];
      ResetEvent(group->m_hEvent);
      m_pSocketHeap->Lock();
      group->Process();
      m_pSocketHeap->Rebalance();
      m_pSocketHeap->Unlock();
    } else if (result == WAIT_TIMEOUT || result == WAIT_FAILED) {
      // The watcher ends: the connects it watched end now, with an error, instead of never.
      m_pSocketHeap->Lock();
      InterlockedExchange(&m_bRunning, 0);
      for (CSocketArray* group : m_pSocketHeap->m_groups) group->FailAll(WSAENETDOWN);
      m_pSocketHeap->Rebalance();
      m_pSocketHeap->Unlock();
    }
  }
  return 0;
}
