#include "client/host_name_resolver.h"

#include <cstdint>
#include <cstring>

#include "client/url_text.h"
#include "platform/platform.h"
#include "platform/scoped_lock.h"

using kestrum::CScopedLock;

namespace {

constexpr char kWindowClass[] = "CHostNameResolver";
constexpr UINT kStartMessage = WM_USER;
constexpr UINT kFinishedMessage = WM_USER + 1;
constexpr UINT kCancelMessage = WM_USER + 2;
constexpr UINT_PTR kTimeoutTimer = 10;

}  // namespace

CHostNameResolver::CHostNameResolver()
    : m_szHostName{},
      m_hThread(nullptr),
      m_hStartEvent(nullptr),
      m_hAsyncTask(nullptr),
      m_hWnd(nullptr),
      m_pCallback(nullptr),
      m_dwTimeout(0),
      m_nPendingStarts(0) {
  InitializeCriticalSection(&m_csLock);
}

CHostNameResolver::~CHostNameResolver() {
  Shutdown();
  DeleteCriticalSection(&m_csLock);
}

int CHostNameResolver::Create() {
  {
    CScopedLock lock(m_csLock);
    if (m_hThread != nullptr) {
      // Started already; or told to end from inside a report, when it can only be joined from
      // another thread.
      if (m_hWnd != nullptr) return 1;
      if (GetThreadId(m_hThread) == GetCurrentThreadId()) return 0;
    }
  }
  Shutdown();
  m_nPendingStarts = 0;
  m_hStartEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (m_hStartEvent == nullptr) {
    Shutdown();
    return 0;
  }
  HANDLE thread = CreateThread(nullptr, 0, &CHostNameResolver::ThreadProc, this, 0, nullptr);
  if (thread == nullptr) {
    Shutdown();
    return 0;
  }
  {
    CScopedLock lock(m_csLock);
    m_hThread = thread;
  }
  WaitForSingleObject(m_hStartEvent, INFINITE);
  bool started;
  {
    CScopedLock lock(m_csLock);
    started = m_hWnd != nullptr;
  }
  if (!started) {
    Shutdown();
    return 0;
  }
  return 1;
}

int CHostNameResolver::Resolve(ICallback* callback, const char* name, unsigned long timeout) {
  if (name == nullptr) return 0;
  CScopedLock lock(m_csLock);
  if (m_hWnd == nullptr) return 0;
  // The lookup of the request being replaced ends here, so that its result cannot reach the
  // new callback; its timer finds no lookup and stays silent.
  CancelLiveLookup();
  m_dwTimeout = timeout;
  m_pCallback = callback;
  kestrum::url::CopyField(m_szHostName, sizeof m_szHostName, name, kestrum::url::SystemLeadBytes());
  if (!PostMessageA(m_hWnd, kStartMessage, 0, 0)) return 0;
  ++m_nPendingStarts;
  return 1;
}

int CHostNameResolver::Resolve(ICallback*, const wchar_t*, unsigned long) { return 0; }

void CHostNameResolver::Cancel() {
  CScopedLock lock(m_csLock);
  if (m_hWnd == nullptr) return;
  // A start still queued then runs with no callback, so nothing at all is reported.
  CancelLiveLookup();
  m_pCallback = nullptr;
  PostMessageA(m_hWnd, kCancelMessage, 0, 0);
}

void CHostNameResolver::Shutdown() {
  HANDLE thread;
  {
    CScopedLock lock(m_csLock);
    thread = m_hThread;
    if (thread != nullptr) {
      if (m_hWnd != nullptr) {
        CancelLiveLookup();
        m_pCallback = nullptr;
        PostMessageA(m_hWnd, kCancelMessage, 0, 0);
        PostMessageA(m_hWnd, WM_QUIT, 0, 0);
        m_hWnd = nullptr;
      }
      // From inside a report the thread cannot wait for itself: it ends once the report
      // returns, and the next Shutdown joins it.
      if (GetThreadId(thread) == GetCurrentThreadId()) return;
      m_hThread = nullptr;
    }
  }
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (m_hStartEvent != nullptr) {
    CloseHandle(m_hStartEvent);
    m_hStartEvent = nullptr;
  }
}

unsigned long CHostNameResolver::Resolve(const char* name, unsigned long timeout) {
  if (name == nullptr) return INADDR_NONE;
  CHostNameResolver resolver;
  if (!resolver.Create()) {
    resolver.Shutdown();
    return INADDR_NONE;
  }
  CHostNameResolverCallback callback;
  if (callback.m_hEvent != nullptr && resolver.Resolve(&callback, name, timeout)) {
    WaitForSingleObject(callback.m_hEvent, INFINITE);
  }
  // The thread ends before the callback's event closes, so no late report can reach it.
  resolver.Shutdown();
  return callback.m_dwAddress;
}

unsigned long CHostNameResolver::Resolve(const wchar_t*, unsigned long) { return INADDR_NONE; }

DWORD WINAPI CHostNameResolver::ThreadProc(void* parameter) {
  return static_cast<DWORD>(static_cast<CHostNameResolver*>(parameter)->ThreadProc());
}

int CHostNameResolver::ThreadProc() {
  alignas(8) char hostEntry[MAXGETHOSTSTRUCT];

  WNDCLASSA windowClass = {};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<LONG_PTR>(COLOR_WINDOW + 1));
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);  // another resolver's registration serves as well
  HWND window = CreateWindowExA(0, kWindowClass, kWindowClass, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  {
    CScopedLock lock(m_csLock);
    m_hWnd = window;
  }
  SetEvent(m_hStartEvent);
  if (window == nullptr) return -1;

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == window) {
      CScopedLock lock(m_csLock);
      switch (message.message) {
        case kStartMessage: StartLookup(window, hostEntry); break;
        case kFinishedMessage: OnLookupFinished(window, reinterpret_cast<HANDLE>(message.wParam), static_cast<unsigned int>(message.lParam), hostEntry); break;
        case kCancelMessage: AbandonLookup(window); break;
        case WM_TIMER:
          if (message.wParam == kTimeoutTimer) OnTimeout(window);
          break;
        default: break;
      }
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  {
    // The host-entry buffer goes with this thread: no lookup may still write into it.
    CScopedLock lock(m_csLock);
    AbandonLookup(window);
    if (m_hWnd == window) m_hWnd = nullptr;
  }
  DestroyWindow(window);
  return 0;
}

void CHostNameResolver::CancelLiveLookup() {
  if (m_hAsyncTask == nullptr) return;
  WSACancelAsyncRequest(m_hAsyncTask);
  m_hAsyncTask = nullptr;
}

void CHostNameResolver::AbandonLookup(HWND window) {
  KillTimer(window, kTimeoutTimer);
  CancelLiveLookup();
}

void CHostNameResolver::StartLookup(HWND window, char* hostEntry) {
  if (m_nPendingStarts > 0) --m_nPendingStarts;
  if (m_nPendingStarts > 0) return;  // a later start serves the request as it now stands
  AbandonLookup(window);
  ICallback* callback = m_pCallback;
  const unsigned long address = inet_addr(m_szHostName);
  if (address != INADDR_NONE) {
    if (callback != nullptr) callback->OnResolveSuccessful(address);
    return;
  }
  HANDLE task = WSAAsyncGetHostByName(window, kFinishedMessage, m_szHostName, hostEntry, MAXGETHOSTSTRUCT);
  if (task == nullptr) {
    // Every request ends in one report, so a lookup that cannot start is a failure.
    const int error = WSAGetLastError();
    if (callback != nullptr) callback->OnResolveFailed(error != 0 ? error : WSANO_RECOVERY);
    return;
  }
  m_hAsyncTask = task;
  SetTimer(window, kTimeoutTimer, static_cast<UINT>(m_dwTimeout), nullptr);
}

void CHostNameResolver::OnLookupFinished(HWND window, HANDLE request, unsigned int reply, const char* hostEntry) {
  if (m_hAsyncTask == nullptr || request != m_hAsyncTask) return;
  KillTimer(window, kTimeoutTimer);
  m_hAsyncTask = nullptr;
  ICallback* callback = m_pCallback;
  if (callback == nullptr) return;
  const int error = WSAGETASYNCERROR(reply);
  if (error != 0) {
    callback->OnResolveFailed(error);
    return;
  }
  // An entry that is not one of IPv4 addresses, or has none, is no answer.
  const hostent* host = reinterpret_cast<const hostent*>(hostEntry);
  if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr ||
      host->h_addr_list[0] == nullptr) {
    callback->OnResolveFailed(WSANO_DATA);
    return;
  }
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  callback->OnResolveSuccessful(address);
}

void CHostNameResolver::OnTimeout(HWND window) {
  // A tick of a lookup that already ended, or was cancelled or replaced, reports nothing.
  if (m_hAsyncTask == nullptr) {
    KillTimer(window, kTimeoutTimer);
    return;
  }
  AbandonLookup(window);
  if (m_pCallback != nullptr) m_pCallback->OnResolveTimeout();
}

CHostNameResolverCallback::CHostNameResolverCallback()
    : m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)), m_dwAddress(INADDR_NONE) {}

CHostNameResolverCallback::~CHostNameResolverCallback() {
  if (m_hEvent != nullptr) CloseHandle(m_hEvent);
}

void CHostNameResolverCallback::OnResolveSuccessful(unsigned long address) {
  m_dwAddress = address;
  SetEvent(m_hEvent);
}

void CHostNameResolverCallback::OnResolveTimeout() { SetEvent(m_hEvent); }

void CHostNameResolverCallback::OnResolveFailed(int) { SetEvent(m_hEvent); }
