// Files: CreateFileA, ReadFile, WriteFile, GetFileSizeEx.
//
// Deviations from Windows, by design: share modes are enforced between this process's handles
// only; FILE_FLAG_NO_BUFFERING checks the 512-byte alignment itself and falls back to the cache
// where the file system cannot bypass it; overlapped transfers are carried out inside the call
// (a regular file never waits), so a large one takes the calling thread's time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "platform/posix/completion_port.h"
#include "platform/posix/overlapped.h"
#include "platform/test_hooks.h"

namespace kestrum::platform {
namespace {

constexpr uint64_t kSector = 512;

// A fault that tests make the next transfer of this thread report.
thread_local bool t_fail_next = false;
thread_local DWORD t_fail_error = 0;

bool TakeInjectedFault() {
  if (!t_fail_next) return false;
  t_fail_next = false;
  SetError(t_fail_error);
  return true;
}

// Access and share modes of the open handles of each file, for the share checks.
struct ShareTable {
  std::mutex mu;
  std::multimap<std::pair<dev_t, ino_t>, std::pair<DWORD, DWORD>> open;  // (access, share)
};

ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

bool Conflicts(DWORD access, DWORD share, DWORD otherAccess, DWORD otherShare) {
  const auto reads = [](DWORD a) { return (a & GENERIC_READ) != 0; };
  const auto writes = [](DWORD a) { return (a & GENERIC_WRITE) != 0; };
  return (reads(access) && !(otherShare & FILE_SHARE_READ)) ||
         (writes(access) && !(otherShare & FILE_SHARE_WRITE)) ||
         (reads(otherAccess) && !(share & FILE_SHARE_READ)) ||
         (writes(otherAccess) && !(share & FILE_SHARE_WRITE));
}

// An open file. Threads: any; the fields are fixed after creation.
class FileObject : public HandleObject {
 public:
  FileObject(int descriptor, DWORD accessMode, DWORD shareMode, DWORD flags, std::pair<dev_t, ino_t> key)
      : fd(descriptor),
        access(accessMode),
        share(shareMode),
        overlapped((flags & FILE_FLAG_OVERLAPPED) != 0),
        no_buffering((flags & FILE_FLAG_NO_BUFFERING) != 0),
        id(key) {}
  ~FileObject() override {
    {
      std::lock_guard<std::mutex> lock(Shares().mu);
      auto range = Shares().open.equal_range(id);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == std::make_pair(access, share)) {
          Shares().open.erase(it);
          break;
        }
      }
    }
    ::close(fd);
  }

  const int fd;
  const DWORD access;
  const DWORD share;
  const bool overlapped;
  const bool no_buffering;
  const std::pair<dev_t, ino_t> id;
};

BOOL FailWith(DWORD error) {
  SetError(error);
  return FALSE;
}

DWORD OpenError(int err, const char* name) {
  if (err == ENOENT) {
    // A missing folder on the way is a missing path, not a missing file.
    std::string path(name);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && ::access(path.substr(0, slash).c_str(), F_OK) != 0) {
      return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
  }
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err == EEXIST) return ERROR_FILE_EXISTS;
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  return Win32ErrorFromErrno(err);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  auto file = std::dynamic_pointer_cast<FileObject>(LookupHandle(handle));
  if (!file) SetError(ERROR_INVALID_HANDLE);
  return file;
}

// Checks the transfer's shape and finds its offset; false with the last error set.
bool Prepare(FileObject& file, const void* buffer, DWORD length, LPOVERLAPPED overlapped, DWORD access,
             off_t* offset) {
  if (!(file.access & access)) return FailWith(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && length > 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (file.overlapped && overlapped == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *offset = -1;
  if (overlapped != nullptr) {
    *offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
  }
  if (file.no_buffering && (length % kSector != 0 || reinterpret_cast<uintptr_t>(buffer) % kSector != 0 ||
                            (*offset >= 0 && static_cast<uint64_t>(*offset) % kSector != 0))) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  return true;
}

// Reads or writes the whole length (a read stops at the end of the file); -1 with errno.
ssize_t Transfer(FileObject& file, void* buffer, DWORD length, off_t offset, bool write) {
  size_t done = 0;
  while (done < length) {
    char* at = static_cast<char*>(buffer) + done;
    const size_t left = length - done;
    ssize_t n;
    if (offset >= 0) {
      n = write ? ::pwrite(file.fd, at, left, offset + static_cast<off_t>(done))
                : ::pread(file.fd, at, left, offset + static_cast<off_t>(done));
    } else {
      n = write ? ::write(file.fd, at, left) : ::read(file.fd, at, left);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && file.no_buffering) {
      errno = EINVAL;  // the device wants a larger alignment than the sector
      return -1;
    }
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // On a synchronous handle an operation at an OVERLAPPED's offset leaves the file pointer after
  // what it moved, as a plain one does.
  if (offset >= 0 && !file.overlapped) ::lseek(file.fd, offset + static_cast<off_t>(done), SEEK_SET);
  return static_cast<ssize_t>(done);
}

BOOL Complete(HANDLE /*handle*/, FileObject& file, LPOVERLAPPED overlapped, LPDWORD transferred, DWORD bytes,
              DWORD error) {
  if (overlapped == nullptr || !file.overlapped) {
    if (transferred != nullptr) *transferred = bytes;
    if (overlapped != nullptr) {
      overlapped->Internal = error;
      overlapped->InternalHigh = bytes;
    }
    return error == 0 ? TRUE : FailWith(error);
  }
  MarkPending(overlapped);
  DeliverCompletion(TargetOf(file.shared_from_this()), overlapped, bytes, error);
  if (error != 0) return FailWith(ERROR_IO_PENDING);  // the failure arrives with the packet
  if (transferred != nullptr) *transferred = bytes;
  return TRUE;
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (name == nullptr || *name == '\0' || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetError(name == nullptr || *name == '\0' ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
    SetError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int mode = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) mode |= O_RDWR;
  else if (access & GENERIC_WRITE) mode |= O_WRONLY;
  else mode |= O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    default: break;
  }
  const bool existed = ::access(name, F_OK) == 0;
  int fd = -1;
  if (flags & FILE_FLAG_NO_BUFFERING) {
    fd = ::open(name, mode | O_DIRECT, 0644);
    if (fd < 0 && errno == EINVAL) fd = -1;  // the file system keeps its cache: open without
    else if (fd < 0) {
      SetError(OpenError(errno, name));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (fd < 0) fd = ::open(name, mode, 0644);
  if (fd < 0) {
    SetError(OpenError(errno, name));
    return INVALID_HANDLE_VALUE;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    SetError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const std::pair<dev_t, ino_t> key{info.st_dev, info.st_ino};
  const DWORD kept_access = access & (GENERIC_READ | GENERIC_WRITE);
  const DWORD kept_share = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  {
    std::lock_guard<std::mutex> lock(Shares().mu);
    auto range = Shares().open.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (Conflicts(kept_access, kept_share, it->second.first, it->second.second)) {
        ::close(fd);
        SetError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    // Truncation only once the share check allowed the open.
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const int truncated = !truncate ? 0 : (access & GENERIC_WRITE) ? ::ftruncate(fd, 0) : ::truncate(name, 0);
    if (truncated != 0) {
      const int err = errno;
      ::close(fd);
      SetError(Win32ErrorFromErrno(err));
      return INVALID_HANDLE_VALUE;
    }
    Shares().open.emplace(key, std::make_pair(kept_access, kept_share));
  }
  HANDLE handle = RegisterHandle(std::make_shared<FileObject>(fd, kept_access, kept_share, flags, key));
  const bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

void kestrum::testing::FailNextFileTransfer(uint32_t error) {
  t_fail_next = true;
  t_fail_error = error;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read != nullptr) *read = 0;  // whatever follows, an invalid handle too
  if (TakeInjectedFault()) return FALSE;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  off_t offset;
  if (!Prepare(*file, buffer, length, overlapped, GENERIC_READ, &offset)) return FALSE;
  if (read != nullptr && !file->overlapped) *read = 0;
  const ssize_t got = Transfer(*file, buffer, length, offset, false);
  if (got < 0) {
    const DWORD error = errno == EINVAL && file->no_buffering ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno);
    return FailWith(error);
  }
  // Reading at the end: an overlapped read reports end of file; a plain one reads 0 bytes.
  const DWORD error = got == 0 && length > 0 && overlapped != nullptr ? ERROR_HANDLE_EOF : 0;
  return Complete(handle, *file, overlapped, read, static_cast<DWORD>(got), error);
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written != nullptr) *written = 0;
  if (TakeInjectedFault()) return FALSE;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  off_t offset;
  if (!Prepare(*file, buffer, length, overlapped, GENERIC_WRITE, &offset)) return FALSE;
  if (written != nullptr && !file->overlapped) *written = 0;
  const ssize_t put = Transfer(*file, const_cast<void*>(buffer), length, offset, true);
  if (put < 0) {
    DWORD error = Win32ErrorFromErrno(errno);
    if (errno == ENOSPC || errno == EFBIG) error = ERROR_DISK_FULL;
    if (errno == EINVAL && file->no_buffering) error = ERROR_INVALID_PARAMETER;
    return FailWith(error);
  }
  return Complete(handle, *file, overlapped, written, static_cast<DWORD>(put), 0);
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (size == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat info;
  if (::fstat(file->fd, &info) != 0) return FailWith(Win32ErrorFromErrno(errno));
  size->QuadPart = static_cast<LONGLONG>(info.st_size);
  return TRUE;
}
