#include "tasks/async_file.h"

#include "platform/platform.h"

namespace {

// A failed call that leaves no error code would otherwise read as success with no packet, and
// the caller would wait for ever.
constexpr DWORD kUnknownFileError = 31;  // ERROR_GEN_FAILURE

// Starts one overlapped transfer; the reference taken here belongs to the packet, and is given
// back when the transfer fails at once.
template <typename Operation>
int Start(CIOOverlapped* overlapped, CIOOverlapped::IO_TYPE type, unsigned long offsetLow,
          unsigned long offsetHigh, Operation operation) {
  if (overlapped == nullptr) return ERROR_INVALID_PARAMETER;
  overlapped->AddRef();
  overlapped->m_nIOType = type;
  overlapped->m_dwError = 0;
  overlapped->m_dwBytes = 0;
  overlapped->hEvent = nullptr;
  overlapped->Offset = static_cast<DWORD>(offsetLow);
  overlapped->OffsetHigh = static_cast<DWORD>(offsetHigh);
  if (operation(static_cast<LPOVERLAPPED>(overlapped))) return 0;
  DWORD error = GetLastError();
  if (error == 0) error = kUnknownFileError;
  if (error != ERROR_IO_PENDING) overlapped->Release();
  return static_cast<int>(error);
}

}  // namespace

CAsyncFile::CAsyncFile() : m_hFile(INVALID_HANDLE_VALUE) {}

CAsyncFile::~CAsyncFile() { Close(); }

int CAsyncFile::Open(const char* name, unsigned int mode) {
  Close();
  DWORD access = 0;
  if (mode & MODE_READ) access |= GENERIC_READ;
  if (mode & MODE_WRITE) access |= GENERIC_WRITE;
  DWORD share = 0;
  if (mode & MODE_SHARE_READ) share |= FILE_SHARE_READ;
  if (mode & MODE_SHARE_WRITE) share |= FILE_SHARE_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (mode & MODE_CREATE) disposition = CREATE_ALWAYS;
  else if (mode & MODE_WRITE) disposition = OPEN_ALWAYS;
  DWORD flags = FILE_FLAG_OVERLAPPED;
  if (mode & MODE_NO_BUFFERING) flags |= FILE_FLAG_NO_BUFFERING;
  m_hFile = CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
  if (m_hFile != INVALID_HANDLE_VALUE) return 0;
  const DWORD error = GetLastError();
  return static_cast<int>(error == 0 ? kUnknownFileError : error);
}

void CAsyncFile::Close() {
  if (m_hFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
}

void* CAsyncFile::GetIOHandle() const { return m_hFile; }

int CAsyncFile::ReadFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* read,
                         CIOOverlapped* overlapped, unsigned long offsetHigh) {
  return Start(overlapped, CIOOverlapped::IO_READ, offsetLow, offsetHigh, [&](LPOVERLAPPED o) {
    DWORD done = 0;
    const bool ok = ::ReadFile(m_hFile, buffer, static_cast<DWORD>(length), &done, o) != FALSE;
    if (ok && read != nullptr) *read = done;
    return ok;
  });
}

int CAsyncFile::WriteFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* written,
                          CIOOverlapped* overlapped, unsigned long offsetHigh) {
  return Start(overlapped, CIOOverlapped::IO_WRITE, offsetLow, offsetHigh, [&](LPOVERLAPPED o) {
    DWORD done = 0;
    const bool ok = ::WriteFile(m_hFile, buffer, static_cast<DWORD>(length), &done, o) != FALSE;
    if (ok && written != nullptr) *written = done;
    return ok;
  });
}
