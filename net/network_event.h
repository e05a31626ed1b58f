/// @file
/// A socket event object: binds a WSAEVENT to one socket's network events so that a thread can
/// wait on several sockets with the platform's wait functions.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

/// A socket event object. No locking: the owner creates, selects and destroys; any thread may
/// wait on the handle. Copies share the event handle; it is closed when the last object holding
/// it is destroyed or calls Destroy (a shared holder count, allocated at the first copy).
/// Results are 1 for success and 0 for failure; WSAGetLastError tells why.
class KESTRUM_API CNetworkEvent {
 public:
  /// An object without an event; Create makes one.
  CNetworkEvent();
  /// Takes over an existing event handle; no socket until Select.
  CNetworkEvent(void* event);
  /// Shares the other's event and socket.
  CNetworkEvent(const CNetworkEvent& other);
  virtual ~CNetworkEvent();
  /// Lets go of the event held so far, then shares the other's event and socket.
  CNetworkEvent& operator=(const CNetworkEvent& other);

  /// @return the event handle for the platform's waits (WaitForSingleObject, ...); null when
  ///   there is none.
  void* GetHandle() const;
  /// The event handle, as GetHandle.
  operator void*() const;

  /// Makes a manual-reset event. Fails on an object that already holds an event.
  int Create();
  /// Lets go of the event (closing it when no copy holds it any more). @return 0 when there
  ///   was none.
  int Destroy();
  /// Signals the event.
  int Set();
  /// Clears the event.
  int Reset();
  /// Binds the event to a socket's network events; makes the socket non-blocking.
  /// @param socket the socket handle.
  /// @param events the FD_ bits to record (FD_READ, FD_WRITE, FD_ACCEPT, FD_CONNECT, FD_CLOSE).
  int Select(unsigned int socket, long events);
  /// Reports and clears the events recorded for the selected socket and resets the event.
  /// @param events receives the recorded FD_ bits and each one's error code.
  int EnumNetworkEvents(WSANETWORKEVENTS& events);

 protected:
  /// @cond KESTRUM_INTERNAL
  WSAEVENT m_hEvent;
  unsigned int m_hSocket;
  /// Holders of m_hEvent beside this one; null while this object is the only one.
  mutable long* m_plShareCount;
  /// @endcond
};
