#include "client/stream_ring_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/scoped_lock.h"

using kestrum::CScopedLock;

namespace {

// The length is read without the lock only to refuse early: a producer polling a full ring and a
// consumer polling an empty one then leave the lock to the side that has work. A refusal on a
// length that is changing is the answer the call would have given just before the change.
// Every write of it is made under the lock.
int LoadLength(const int* length) { return __atomic_load_n(length, __ATOMIC_RELAXED); }
void StoreLength(int* length, int value) { __atomic_store_n(length, value, __ATOMIC_RELAXED); }

}  // namespace

CStreamRingBuffer::CStreamRingBuffer()
    : m_pBuffer(nullptr), m_nBufferSize(0), m_nMaxPeekSize(0), m_nReadPos(0), m_nWritePos(0), m_nDataLength(0) {
  InitializeCriticalSection(&m_csLock);
}

CStreamRingBuffer::~CStreamRingBuffer() {
  Destroy();
  DeleteCriticalSection(&m_csLock);
}

int CStreamRingBuffer::Create(int ringSize, int spillSize) {
  Destroy();
  if (ringSize < 0 || spillSize < 0) return 0;
  if (ringSize < spillSize) ringSize = spillSize;
  // Positions are reduced modulo the ring size, and the block is addressed with int offsets.
  if (ringSize == 0 || ringSize > INT_MAX - spillSize) return 0;
  char* block = static_cast<char*>(std::malloc(static_cast<size_t>(ringSize) + static_cast<size_t>(spillSize)));
  if (block == nullptr) return 0;
  m_pBuffer = block;
  m_nBufferSize = ringSize;
  m_nMaxPeekSize = spillSize;
  return 1;
}

void CStreamRingBuffer::Destroy() {
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
  m_nBufferSize = m_nMaxPeekSize = m_nReadPos = m_nWritePos = 0;
  StoreLength(&m_nDataLength, 0);
}

int CStreamRingBuffer::GetBufferSize() {
  CScopedLock lock(m_csLock);
  return m_nBufferSize;
}

int CStreamRingBuffer::GetDataLength() {
  CScopedLock lock(m_csLock);
  return m_nDataLength;
}

int CStreamRingBuffer::GetFreeLength() {
  CScopedLock lock(m_csLock);
  return m_nBufferSize - m_nDataLength;
}

int CStreamRingBuffer::GetNextFreeRegion(void** region) {
  if (m_nBufferSize - LoadLength(&m_nDataLength) <= 0) return 0;  // full: see LoadLength
  CScopedLock lock(m_csLock);
  if (m_nBufferSize - m_nDataLength <= 0 || region == nullptr) return 0;
  *region = m_pBuffer + m_nWritePos;
  return m_nWritePos >= m_nReadPos ? m_nBufferSize - m_nWritePos : m_nReadPos - m_nWritePos;
}

int CStreamRingBuffer::AppendData(int count) {
  CScopedLock lock(m_csLock);
  if (m_pBuffer == nullptr || count < 0 || count > m_nBufferSize - m_nDataLength) return 0;
  m_nWritePos = static_cast<int>((static_cast<long long>(m_nWritePos) + count) % m_nBufferSize);
  StoreLength(&m_nDataLength, m_nDataLength + count);
  return 1;
}

void* CStreamRingBuffer::PeekData(int count) {
  if (count > LoadLength(&m_nDataLength)) return nullptr;  // not there yet: see LoadLength
  CScopedLock lock(m_csLock);
  if (m_pBuffer == nullptr || count < 0 || count > m_nMaxPeekSize || count > m_nDataLength) return nullptr;
  char* const start = m_pBuffer + m_nReadPos;
  if (m_nWritePos > m_nReadPos) return start;
  // The unread bytes wrap (or fill the ring): copy the head that the request needs behind the
  // ring's last byte.
  const int tail = m_nBufferSize - m_nReadPos;
  if (count > tail) std::memcpy(m_pBuffer + m_nBufferSize, m_pBuffer, static_cast<size_t>(count - tail));
  return start;
}

int CStreamRingBuffer::AdvanceReadPos(int count) {
  CScopedLock lock(m_csLock);
  if (m_pBuffer == nullptr || count < 0 || count > m_nMaxPeekSize || count > m_nDataLength) return 0;
  m_nReadPos = static_cast<int>((static_cast<long long>(m_nReadPos) + count) % m_nBufferSize);
  StoreLength(&m_nDataLength, m_nDataLength - count);
  return 1;
}
