// Where a stream goes: the address texts Open accepts, and what each kind of destination
// (multicast group, broadcast address, unicast) needs on the sockets of either end. Stateless.
#pragma once

#include "net/ip_address.h"
#include "net/udp_socket.h"

namespace kestrum {

// Whether inet_addr reads the text as an address. Text that is no address parses as
// 255.255.255.255, which as a destination would broadcast: only that very text means it.
bool IsAddressText(const char* text);

// Enables broadcast on the socket for an address ending in 255, else joins a multicast group
// on the interface `local`; nothing for unicast. Results are ignored, as Open ignores them.
void JoinDestination(CUDPSocket& socket, const CIpAddress& destination, const CIpAddress& local);
// Undoes JoinDestination on a socket that is still open.
void LeaveDestination(CUDPSocket& socket, const CIpAddress& destination);

}  // namespace kestrum
