// An overlapped file whose completions a task queue dispatches.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"
#include "tasks/task_overlapped.h"

// A file handle opened for overlapped I/O. Results: 0, or the system's file error code; 997
// means started and pending. After 0 or 997 exactly one completion reaches the task queue.
//
// Threads: any; the object takes no lock. Closing it while another thread starts an operation
// is the caller's matter.
class KESTRUM_API CAsyncFile {
 public:
  // Mode bits of Open.
  enum {
    MODE_READ = 0x01,
    MODE_WRITE = 0x02,         // opens, or creates when missing
    MODE_CREATE = 0x04,        // creates, or truncates when there
    MODE_SHARE_READ = 0x08,
    MODE_SHARE_WRITE = 0x10,
    MODE_NO_BUFFERING = 0x20,  // offsets, lengths and buffers follow the sector alignment
  };

  CAsyncFile();
  virtual ~CAsyncFile();
  // The object owns its handle: a copy would close it twice.
  CAsyncFile(const CAsyncFile&) = delete;
  CAsyncFile& operator=(const CAsyncFile&) = delete;

  // Closes any file held, then opens or creates the file; without MODE_WRITE and MODE_CREATE a
  // missing file is an error.
  int Open(const char* name, unsigned int mode);
  void Close();
  void* GetIOHandle() const;
  int ReadFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* read,
               CIOOverlapped* overlapped, unsigned long offsetHigh);
  int WriteFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* written,
                CIOOverlapped* overlapped, unsigned long offsetHigh);

 protected:
  HANDLE m_hFile;
};
