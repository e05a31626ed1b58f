// A byte ring for stream data, filled in place by one producer and parsed in place by one
// consumer; a read that runs across the wrap is made contiguous in a spill area behind the ring.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// Threads: one producer (GetNextFreeRegion, AppendData) and one consumer (PeekData,
/// AdvanceReadPos) at once; m_csLock guards the positions and the length. Create and Destroy
/// run while no other thread uses the object. Results: 1 or a pointer for success, 0 or null
/// for a refusal, which changes nothing. Not copyable: the storage has one owner.
class KESTRUM_API CStreamRingBuffer {
 public:
  CStreamRingBuffer();
  CStreamRingBuffer(const CStreamRingBuffer&) = delete;
  CStreamRingBuffer& operator=(const CStreamRingBuffer&) = delete;
  virtual ~CStreamRingBuffer();

  /// A ring smaller than the spill area is raised to its size. Refuses negative sizes, a ring
  /// of 0 bytes, and sizes whose sum exceeds INT_MAX; the object is then left not created.
  int Create(int ringSize, int spillSize);
  /// Frees the storage; the ring may be created again.
  void Destroy();

  /// @return the ring's size in bytes.
  int GetBufferSize();
  /// @return the unread bytes.
  int GetDataLength();
  /// @return the bytes that may still be written.
  int GetFreeLength();

  /// Producer: where to write next and how many bytes fit there; 0 (region untouched) when full.
  int GetNextFreeRegion(void** region);
  /// Producer: commits count bytes written at the write position.
  int AppendData(int count);
  /// Consumer: the next count unread bytes, contiguous; count at most the spill size.
  void* PeekData(int count);
  /// Consumer: drops count bytes (at most the spill size per call).
  int AdvanceReadPos(int count);

 protected:
  /// @cond KESTRUM_INTERNAL
  char* m_pBuffer;
  int m_nBufferSize;
  int m_nMaxPeekSize;
  int m_nReadPos;
  int m_nWritePos;
  int m_nDataLength;
  CRITICAL_SECTION m_csLock;
  /// @endcond
};
