/*
 * Recognises address text and switches a socket into or out of the mode its destination needs; the
 * broadcast test comes before the multicast test, and a unicast address matches neither.
 */
#include "engine/stream_destination.h"

#include <string.h>

namespace kestrum {

bool IsAddressText(const char* text) {
  return text != nullptr &&
         (inet_addr(text) != INADDR_NONE || strcmp(text, "255.255.255.255") == 0);
}

void JoinDestination(CUDPSocket& socket, const CIpAddress& destination, const CIpAddress& local) {
  if (destination.IsBroadcastAddress()) {
    socket.EnableBroadcast();
  } else if (destination.IsMulticastAddress()) {
    socket.JoinMulticastGroup(destination, local);
  }
}

void LeaveDestination(CUDPSocket& socket, const CIpAddress& destination) {
  // Without a socket there is no setting left to undo.
  if (socket.GetHandle() == INVALID_SOCKET) return;
  if (destination.IsBroadcastAddress()) {
    socket.DisableBroadcast();
  } else if (destination.IsMulticastAddress()) {
    socket.LeaveMulticastGroup();
  }
}

}  // namespace kestrum
