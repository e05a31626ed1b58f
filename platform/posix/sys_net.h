// The POSIX socket calls behind the Winsock layer. Its implementation is the only file that
// includes the POSIX networking headers, whose names clash with the Windows ones; it takes the
// Windows option numbers and translates them. Results follow POSIX: -1 and errno on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrum::sys {

struct Buffer {  // laid out as struct iovec
  void* base;
  size_t length;
};

struct Interface {  // addresses in network byte order; flags with the Windows IFF_ values
  uint32_t flags;
  uint32_t address;
  uint32_t broadcast;
  uint32_t netmask;
};

// Sockets are always non-blocking and close-on-exec underneath; blocking is done above.
int Socket(int type, int protocol);
void Close(int fd);
int Bind(int fd, const void* address, int length);
int Connect(int fd, const void* address, int length);
int Listen(int fd, int backlog);
int Accept(int fd, void* address, int* length);
int Shutdown(int fd, int how);
int GetSockName(int fd, void* address, int* length);
int GetPeerName(int fd, void* address, int* length);
// The port a bound socket holds, network byte order; 0 if unknown.
uint16_t BoundPort(int fd);

// Options by their Windows level and number; ENOPROTOOPT for one not offered.
int SetOption(int fd, int level, int name, const void* value, int length);
int GetOption(int fd, int level, int name, void* value, int* length);
int SetReuseAddress(int fd);
// Makes a socket receive only the groups it joined itself.
int SetMulticastAllOff(int fd);
int JoinGroup(int fd, uint32_t group, uint32_t interfaceAddress);
int LeaveGroup(int fd, uint32_t group, uint32_t interfaceAddress);
// The pending socket error (SO_ERROR), cleared by reading it.
int PendingError(int fd);
int BytesAvailable(int fd, size_t* bytes);

ssize_t SendTo(int fd, const Buffer* buffers, int count, int flags, const void* to, int toLength);
// Sets *truncated when the datagram was longer than the buffers.
ssize_t ReceiveFrom(int fd, const Buffer* buffers, int count, int flags, void* from, int* fromLength,
                    bool* truncated);

// One datagram of a batch: its buffers, its peer's address (sockaddr_in), and after a receive
// its length and whether it was longer than the buffers. A send's datagram is `buffer` followed
// by `rest` and `tail` (empty unless given); a receive fills `buffer` only.
struct Message {
  Buffer buffer;
  void* address;
  size_t bytes;
  bool truncated;
  Buffer rest = {nullptr, 0};
  Buffer tail = {nullptr, 0};

  size_t Length() const { return buffer.length + rest.length + tail.length; }
};
// Up to `count` datagrams in one call each (sendmmsg, recvmmsg without waiting); how many went
// or came, or -1 and errno when none did. Where *segmentation is set, consecutive datagrams of
// one length to one peer go as one segmented send (UDP_SEGMENT): the stack is crossed once,
// and the device or the layer just above it cuts the datagrams, each as it would have been
// sent alone. A route that refuses it clears *segmentation and gets them one by one.
int SendMessages(int fd, Message* messages, int count, bool* segmentation);
int ReceiveMessages(int fd, Message* messages, int count);
// Lets the kernel hand the socket runs of datagrams of one length from one peer as one buffer
// (UDP_GRO); false where it cannot.
bool EnableReceiveCoalescing(int fd);
// One receive without waiting: a datagram, or a run the kernel coalesced, into `buffer`; the
// run's datagram length in *segment (0 for a datagram on its own) and its source (sockaddr_in)
// at `from`. Bytes received, or -1 and errno.
ssize_t ReceiveCoalesced(int fd, void* buffer, size_t length, void* from, size_t* segment);

// The IPv4 interfaces of the calling thread's network namespace, in the system's order.
bool ListInterfaces(std::vector<Interface>& interfaces);

}  // namespace kestrum::sys
