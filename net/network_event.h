// A socket event object: binds a WSAEVENT to one socket's network events so that a thread can
// wait on several sockets with the platform's wait functions.
#pragma once

#include "platform/kestrum_api.h"
#include "platform/win32_types.h"

// No locking: the owner creates, selects and destroys; any thread may wait on the handle.
// Copies share the event handle; it is closed when the last object holding it is destroyed or
// calls Destroy (a shared holder count, allocated at the first copy).
class KESTRUM_API CNetworkEvent {
 public:
  CNetworkEvent();
  // Takes over an existing event handle; no socket until Select.
  CNetworkEvent(void* event);
  CNetworkEvent(const CNetworkEvent& other);
  virtual ~CNetworkEvent();
  // Lets go of the event held so far, then shares the other's event and socket.
  CNetworkEvent& operator=(const CNetworkEvent& other);

  void* GetHandle() const;
  operator void*() const;

  // Fails on an object that already holds an event.
  int Create();
  int Destroy();
  int Set();
  int Reset();
  // Binds the event to socket's network events; makes the socket non-blocking.
  int Select(unsigned int socket, long events);
  int EnumNetworkEvents(WSANETWORKEVENTS& events);

 protected:
  WSAEVENT m_hEvent;
  unsigned int m_hSocket;
  // Holders of m_hEvent beside this one; null while this object is the only one.
  mutable long* m_plShareCount;
};
