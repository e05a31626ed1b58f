#include "engine/frame_assembler.h"

#include <limits.h>
#include <string.h>

#include <new>

CFrameAssembler::CFrameAssembler()
    : m_nBufferSize(0), m_pBuffer(nullptr), m_nLength(0), m_pCallback(nullptr), m_dwContext(0) {}

CFrameAssembler::~CFrameAssembler() { delete[] m_pBuffer; }

CFrameAssembler* CFrameAssembler::Create(unsigned long maxFrameSize,
                                         IFrameAssembler::ICallback* callback,
                                         unsigned long context) {
  if (maxFrameSize > static_cast<unsigned long>(INT_MAX)) return nullptr;
  CFrameAssembler* assembler = new (std::nothrow) CFrameAssembler();
  if (assembler == nullptr) return nullptr;
  assembler->m_nBufferSize = static_cast<int>(maxFrameSize);
  assembler->m_pBuffer = new (std::nothrow) uint8_t[maxFrameSize != 0 ? maxFrameSize : 1];
  if (assembler->m_pBuffer == nullptr) {
    delete assembler;
    return nullptr;
  }
  assembler->m_pCallback = callback;
  assembler->m_dwContext = context;
  return assembler;
}

void CFrameAssembler::Release() { delete this; }

IReliableMulticastReceiver::ICallback* CFrameAssembler::GetCallback() { return this; }

void CFrameAssembler::OnStreamStart(unsigned long streamId, unsigned long) {
  m_nLength = 0;
  if (m_pCallback != nullptr) m_pCallback->OnStreamStart(streamId, m_dwContext);
}

void CFrameAssembler::OnData(const void* data, unsigned short length, unsigned long, int first,
                             int last) {
  if (m_pCallback == nullptr) return;
  // The continuation of a frame whose start was lost or dropped.
  if (m_nLength == 0 && !first) return;
  if (m_nLength != 0 && first) {
    m_pCallback->OnFrameIncomplete(m_pBuffer, static_cast<unsigned long>(m_nLength), m_dwContext);
    m_nLength = 0;
  }
  if (static_cast<long long>(m_nLength) + length > m_nBufferSize) {
    m_nLength = 0;  // the frame does not fit: it is dropped with the rest of its fragments
    return;
  }
  if (length != 0) memcpy(m_pBuffer + m_nLength, data, length);
  m_nLength += length;
  if (last) {
    m_pCallback->OnFrame(m_pBuffer, static_cast<unsigned long>(m_nLength), m_dwContext);
    m_nLength = 0;
  }
}

void CFrameAssembler::OnDataLost(unsigned short, unsigned char, unsigned long) {
  m_nLength = 0;  // the frame under way lost a piece: dropped without a report
}
