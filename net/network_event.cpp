#include "net/network_event.h"

#include "net/shared_handle.h"
#include "platform/platform.h"

using kestrum::net::ReleaseHandle;
using kestrum::net::ShareHandle;

CNetworkEvent::CNetworkEvent() : m_hEvent(nullptr), m_hSocket(0), m_plShareCount(nullptr) {}

CNetworkEvent::CNetworkEvent(void* event)
    : m_hEvent(static_cast<WSAEVENT>(event)), m_hSocket(0), m_plShareCount(nullptr) {}

CNetworkEvent::CNetworkEvent(const CNetworkEvent& other)
    : m_hEvent(other.m_hEvent), m_hSocket(other.m_hSocket), m_plShareCount(nullptr) {
  if (m_hEvent != nullptr) m_plShareCount = ShareHandle(other.m_plShareCount);
}

CNetworkEvent::~CNetworkEvent() { Destroy(); }

CNetworkEvent& CNetworkEvent::operator=(const CNetworkEvent& other) {
  if (this == &other) return *this;
  const bool sameHandle = m_hEvent != nullptr && m_hEvent == other.m_hEvent &&
                          m_plShareCount != nullptr && m_plShareCount == other.m_plShareCount;
  if (!sameHandle) {
    Destroy();
    m_hEvent = other.m_hEvent;
    if (m_hEvent != nullptr) m_plShareCount = ShareHandle(other.m_plShareCount);
  }
  m_hSocket = other.m_hSocket;
  return *this;
}

void* CNetworkEvent::GetHandle() const { return m_hEvent; }

CNetworkEvent::operator void*() const { return m_hEvent; }

int CNetworkEvent::Create() {
  // A second event would leak the first.
  if (m_hEvent != nullptr) return 0;
  m_hEvent = WSACreateEvent();
  if (m_hEvent == WSA_INVALID_EVENT) {
    m_hEvent = nullptr;
    return 0;
  }
  return 1;
}

int CNetworkEvent::Destroy() {
  if (m_hEvent == nullptr) return 0;
  int result = TRUE;
  if (ReleaseHandle(m_plShareCount)) result = WSACloseEvent(m_hEvent);
  m_hEvent = nullptr;
  return result;
}

int CNetworkEvent::Set() {
  if (m_hEvent == nullptr) return 0;
  return WSASetEvent(m_hEvent);
}

int CNetworkEvent::Reset() {
  if (m_hEvent == nullptr) return 0;
  return WSAResetEvent(m_hEvent);
}

int CNetworkEvent::Select(unsigned int socket, long events) {
  if (socket == 0 || m_hEvent == nullptr) return 0;
  m_hSocket = socket;
  return WSAEventSelect(static_cast<SOCKET>(socket), m_hEvent, events) != SOCKET_ERROR;
}

int CNetworkEvent::EnumNetworkEvents(WSANETWORKEVENTS& events) {
  if (m_hSocket == 0 || m_hEvent == nullptr) return 0;
  return WSAEnumNetworkEvents(static_cast<SOCKET>(m_hSocket), m_hEvent, &events) != SOCKET_ERROR;
}
