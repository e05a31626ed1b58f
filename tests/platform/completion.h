// A completion port for conformance tests: bind handles, read packets.
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_thread.h"

namespace kestrum::test {

struct Packet {
  bool dequeued = false;  // false: nothing came within the wait
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  DWORD error = 0;  // 0 when the operation succeeded
};

class CompletionPort {
 public:
  CompletionPort() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}
  ~CompletionPort() {
    if (port_ != nullptr) CloseHandle(port_);
  }
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  bool ok() const { return port_ != nullptr; }
  bool Bind(SOCKET s, ULONG_PTR key) { return Bind(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(s)), key); }
  bool Bind(HANDLE h, ULONG_PTR key) { return CreateIoCompletionPort(h, port_, key, 0) == port_; }

  Packet Next(DWORD milliseconds = kPromptMs) {
    Packet p;
    const BOOL ok = GetQueuedCompletionStatus(port_, &p.bytes, &p.key, &p.overlapped, milliseconds);
    p.dequeued = p.overlapped != nullptr;
    if (!ok) p.error = GetLastError();
    return p;
  }
  // True when no packet comes within a short wait.
  bool Quiet() { return !Next(kQuietMs).dequeued; }

 private:
  HANDLE port_;
};

}  // namespace kestrum::test
