/// @file
/// An overlapped file whose completions a task queue dispatches.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"
#include "tasks/task_overlapped.h"

/// A file handle opened for overlapped I/O. Results: 0, or the system's file error code; 997
/// means started and pending. After 0 or 997 exactly one completion reaches the task queue.
///
/// Threads: any; the object takes no lock. Closing it while another thread starts an operation
/// is the caller's matter.
class KESTRUM_API CAsyncFile {
 public:
  /// Mode bits of Open.
  enum {
    MODE_READ = 0x01,
    MODE_WRITE = 0x02,         ///< opens, or creates when missing
    MODE_CREATE = 0x04,        ///< creates, or truncates when there
    MODE_SHARE_READ = 0x08,
    MODE_SHARE_WRITE = 0x10,
    MODE_NO_BUFFERING = 0x20,  ///< offsets, lengths and buffers follow the sector alignment
  };

  CAsyncFile();
  virtual ~CAsyncFile();
  /// The object owns its handle: a copy would close it twice.
  CAsyncFile(const CAsyncFile&) = delete;
  CAsyncFile& operator=(const CAsyncFile&) = delete;

  /// Closes any file held, then opens or creates the file; without MODE_WRITE and MODE_CREATE a
  /// missing file is an error.
  int Open(const char* name, unsigned int mode);
  /// Closes the file; operations still pending complete with 995 (operation aborted).
  void Close();
  /// @return the file handle, to attach to a task with CTask::AttachIOHandle; null when closed.
  void* GetIOHandle() const;
  /// Starts an overlapped read.
  /// @param buffer where the bytes go; it must stay valid until the completion.
  /// @param offsetLow the low 32 bits of the file offset in bytes.
  /// @param length the bytes to read.
  /// @param read receives the bytes read when the read finished at once; may be null.
  /// @param overlapped the task's record; the bytes and the Win32 error arrive in it.
  /// @param offsetHigh the high 32 bits of the file offset.
  /// @return 0 or 997 (pending): one completion follows; 38 (end of file) and other file errors:
  /// none.
  int ReadFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* read,
               CIOOverlapped* overlapped, unsigned long offsetHigh);
  /// Starts an overlapped write; the arguments are those of ReadFile, the bytes taken from
  /// @p buffer.
  /// @return 0 or 997 (pending): one completion follows; another file error: none.
  int WriteFile(void* buffer, unsigned long offsetLow, unsigned long length, unsigned long* written,
                CIOOverlapped* overlapped, unsigned long offsetHigh);

 protected:
  /// @cond KESTRUM_INTERNAL
  HANDLE m_hFile;
  /// @endcond
};
