// Event objects: CreateEvent and the Winsock event calls over them.
#include "platform/posix/internal.h"

namespace kestrum::platform {

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
  return std::dynamic_pointer_cast<EventObject>(LookupHandle(handle));
}

namespace {

HANDLE NewEvent(BOOL manualReset, BOOL initialState) {
  auto event = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
  if (!event->ok()) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return RegisterHandle(std::move(event));
}

template <typename Operation>
BOOL OnEvent(HANDLE handle, Operation operation) {
  auto event = LookupEvent(handle);
  if (!event) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  operation(*event);
  return TRUE;
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return NewEvent(manualReset, initialState);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return NewEvent(manualReset, initialState);
}

BOOL WINAPI SetEvent(HANDLE event) {
  return OnEvent(event, [](EventObject& e) { e.Set(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
  return OnEvent(event, [](EventObject& e) { e.Reset(); });
}

WSAEVENT WINAPI WSACreateEvent() {
  HANDLE event = NewEvent(TRUE, FALSE);
  if (event == nullptr) SetError(WSAENOBUFS);
  return event;
}

BOOL WINAPI WSACloseEvent(WSAEVENT event) {
  if (!LookupEvent(event)) {
    SetError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(event);
}

BOOL WINAPI WSASetEvent(WSAEVENT event) { return SetEvent(event); }
BOOL WINAPI WSAResetEvent(WSAEVENT event) { return ResetEvent(event); }
