// Resolves a host name to one IPv4 address on a thread of its own, reporting through a callback.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// Threads: Create, Resolve, Cancel and Shutdown may be called from any thread (Shutdown also
/// from inside a report); every report is made on the resolver's thread with m_csLock held.
/// m_csLock guards the name, the callback, the time-out, the lookup handle, the window and
/// thread handles and the count of pending starts; m_hStartEvent is used by Create and Shutdown
/// only.
class KESTRUM_API CHostNameResolver {
 public:
  /// Implemented by the caller; each report ends one request. Called on the resolver's thread.
  class ICallback {
   public:
    /// The name was found. The address is IPv4 in network byte order (its first address).
    virtual void OnResolveSuccessful(unsigned long /*address*/) {}  // IPv4, network byte order
    /// No answer came within the request's time-out.
    virtual void OnResolveTimeout() {}
    /// The lookup failed with a Windows Sockets error number (11001 host not found, 11002 try again,
    /// 11003 no recovery, 11004 no data, ...).
    virtual void OnResolveFailed(int /*error*/) {}  // a Windows Sockets error number
  };

  CHostNameResolver();
  /// A memberwise copy, as the original interface declares; copying is not part of the contract.
  CHostNameResolver(const CHostNameResolver& other) = default;
  /// A memberwise copy, as the original interface declares; copying is not part of the contract.
  CHostNameResolver& operator=(const CHostNameResolver& other) = default;
  virtual ~CHostNameResolver();

  /// Starts the thread and its window; 1 when the window exists. On a resolver already started
  /// it starts nothing and returns 1.
  int Create();
  /// Asks for a lookup of name (its first 259 bytes), replacing any request before it; the
  /// report arrives later on the resolver's thread. 0 when there is no window, name is null or
  /// the request cannot be posted.
  int Resolve(ICallback* callback, const char* name, unsigned long timeout);
  int Resolve(ICallback* callback, const wchar_t* name, unsigned long timeout);  ///< always 0
  /// Abandons the lookup in progress without a report.
  void Cancel();
  /// Ends the thread and forgets the window; safe to repeat. From inside a report it asks the
  /// thread to end and leaves the join to the next Shutdown (or the destructor).
  void Shutdown();

  /// Blocks until the address (network byte order) is known; INADDR_NONE on failure or time-out.
  static unsigned long Resolve(const char* name, unsigned long timeout);
  static unsigned long Resolve(const wchar_t* name, unsigned long timeout);  ///< INADDR_NONE

 protected:
  /// @cond KESTRUM_INTERNAL
  virtual int ThreadProc();
  static DWORD WINAPI ThreadProc(void* parameter);

  char m_szHostName[260];
  HANDLE m_hThread;
  HANDLE m_hStartEvent;
  HANDLE m_hAsyncTask;
  HWND m_hWnd;
  ICallback* m_pCallback;
  unsigned long m_dwTimeout;
  CRITICAL_SECTION m_csLock;

  /// @endcond
 private:
  /// @cond KESTRUM_INTERNAL
  /// Starts posted and not yet taken up, guarded by m_csLock: only the last one runs, so that
  /// requests made before the thread takes up the first are served as one.
  int m_nPendingStarts;

  /// The steps of ThreadProc on its window, each entered with m_csLock held. hostEntry is the
  /// thread's buffer of MAXGETHOSTSTRUCT bytes.
  void StartLookup(HWND window, char* hostEntry);
  void AbandonLookup(HWND window);
  /// Plain types: WPARAM and LPARAM are spelled differently on each system, and this is exported.
  void OnLookupFinished(HWND window, HANDLE request, unsigned int reply, const char* hostEntry);
  void OnTimeout(HWND window);
  /// Cancels the lookup in progress from any thread, so that no report of it can follow.
  void CancelLiveLookup();
  /// @endcond
};

/// The callback of the blocking Resolve: keeps the address and signals its event at any report.
class KESTRUM_API CHostNameResolverCallback : public CHostNameResolver::ICallback {
 public:
  CHostNameResolverCallback();
  virtual ~CHostNameResolverCallback();
  /// Keeps @p address and signals the event.
  void OnResolveSuccessful(unsigned long address) override;
  /// Signals the event; the address stays as it was.
  void OnResolveTimeout() override;
  /// Signals the event; the address stays as it was.
  void OnResolveFailed(int error) override;

  /// Signalled at any report.
  HANDLE m_hEvent;
  /// The address of the last success (network order); INADDR_NONE until there is one.
  unsigned long m_dwAddress;
};
