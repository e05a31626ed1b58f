// Runs a callable on a thread made with CreateThread; the handle is signalled when it returns.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"

namespace kestrum::test {

inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* id = nullptr) {
  auto* owned = new std::function<DWORD()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> run(static_cast<std::function<DWORD()>*>(parameter));
        return (*run)();
      },
      owned, flags, id);
  if (thread == nullptr) delete owned;
  return thread;
}

// Generous bound for anything that should happen promptly on a loaded machine.
constexpr DWORD kPromptMs = 10000;
// How long to watch for something that must not happen.
constexpr DWORD kQuietMs = 200;

// Waits, within kPromptMs, for a thread to end and closes its handle. Returns its exit code, or
// STILL_ACTIVE, which no thread here returns, when it did not end in time.
inline DWORD JoinThread(HANDLE thread) {
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(thread, kPromptMs) == WAIT_OBJECT_0 && !GetExitCodeThread(thread, &code)) code = STILL_ACTIVE;
  CloseHandle(thread);
  return code;
}

}  // namespace kestrum::test
