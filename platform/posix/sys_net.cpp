// POSIX socket calls with Windows option numbers translated. Deliberately does not include
// win32_api.h: the Windows values it needs are spelled out below.
#include "platform/posix/sys_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace kestrum::sys {
namespace {

// Windows levels and option numbers.
constexpr int kWinSolSocket = 0xffff;
constexpr int kWinIpProtoIp = 0;
constexpr int kWinIpProtoTcp = 6;
constexpr int kWinSoReuseAddr = 0x0004, kWinSoKeepAlive = 0x0008, kWinSoDontRoute = 0x0010,
              kWinSoBroadcast = 0x0020, kWinSoLinger = 0x0080, kWinSoOobInline = 0x0100,
              kWinSoSndBuf = 0x1001, kWinSoRcvBuf = 0x1002, kWinSoError = 0x1007,
              kWinSoType = 0x1008, kWinSoAcceptConn = 0x0002;
constexpr int kWinIpMulticastIf = 9, kWinIpMulticastTtl = 10, kWinIpMulticastLoop = 11,
              kWinIpAddMembership = 12, kWinIpDropMembership = 13;
constexpr int kWinTcpNoDelay = 1;
constexpr uint32_t kWinIffUp = 1, kWinIffBroadcast = 2, kWinIffLoopback = 4,
                   kWinIffPointToPoint = 8, kWinIffMulticast = 0x10;

// Integer options: Windows number to POSIX level and name.
bool TranslateIntOption(int level, int name, int* posixLevel, int* posixName) {
  struct Entry {
    int level, name, posix_level, posix_name;
  };
  static const Entry kTable[] = {
      {kWinSolSocket, kWinSoReuseAddr, SOL_SOCKET, SO_REUSEADDR},
      {kWinSolSocket, kWinSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
      {kWinSolSocket, kWinSoDontRoute, SOL_SOCKET, SO_DONTROUTE},
      {kWinSolSocket, kWinSoBroadcast, SOL_SOCKET, SO_BROADCAST},
      {kWinSolSocket, kWinSoOobInline, SOL_SOCKET, SO_OOBINLINE},
      {kWinSolSocket, kWinSoSndBuf, SOL_SOCKET, SO_SNDBUF},
      {kWinSolSocket, kWinSoRcvBuf, SOL_SOCKET, SO_RCVBUF},
      {kWinSolSocket, kWinSoType, SOL_SOCKET, SO_TYPE},
      {kWinSolSocket, kWinSoAcceptConn, SOL_SOCKET, SO_ACCEPTCONN},
      {kWinIpProtoIp, kWinIpMulticastTtl, IPPROTO_IP, IP_MULTICAST_TTL},
      {kWinIpProtoIp, kWinIpMulticastLoop, IPPROTO_IP, IP_MULTICAST_LOOP},
      {kWinIpProtoTcp, kWinTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
  };
  for (const Entry& e : kTable) {
    if (e.level == level && e.name == name) {
      *posixLevel = e.posix_level;
      *posixName = e.posix_name;
      return true;
    }
  }
  return false;
}

int Fail(int err) {
  errno = err;
  return -1;
}

// Windows takes a 4-byte integer for boolean and integer options, and also one byte for the
// multicast TTL and loopback options.
bool ReadInt(const void* value, int length, int* out) {
  if (value == nullptr || length < 1) return false;
  if (length >= static_cast<int>(sizeof(int))) {
    std::memcpy(out, value, sizeof(int));
  } else {
    *out = *static_cast<const unsigned char*>(value);
  }
  return true;
}

// SOCKET 0 reads as "no socket" to callers, so a descriptor 0 (standard input closed) moves up.
int AvoidZero(int fd) {
  if (fd != 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

int Socket(int type, int protocol) {
  return AvoidZero(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

int Bind(int fd, const void* address, int length) {
  return ::bind(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
}

int Connect(int fd, const void* address, int length) {
  return ::connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
}

int Listen(int fd, int backlog) { return ::listen(fd, backlog); }

int Accept(int fd, void* address, int* length) {
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const int accepted = AvoidZero(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (accepted >= 0 && address != nullptr && length != nullptr) {
    const int copy = *length < static_cast<int>(peer_length) ? *length : static_cast<int>(peer_length);
    std::memcpy(address, &peer, copy);
    *length = static_cast<int>(peer_length);
  }
  return accepted;
}

int Shutdown(int fd, int how) { return ::shutdown(fd, how); }

int GetSockName(int fd, void* address, int* length) {
  socklen_t size = static_cast<socklen_t>(*length);
  const int result = ::getsockname(fd, static_cast<sockaddr*>(address), &size);
  *length = static_cast<int>(size);
  return result;
}

int GetPeerName(int fd, void* address, int* length) {
  socklen_t size = static_cast<socklen_t>(*length);
  const int result = ::getpeername(fd, static_cast<sockaddr*>(address), &size);
  *length = static_cast<int>(size);
  return result;
}

uint16_t BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return local.sin_port;
}

int SetOption(int fd, int level, int name, const void* value, int length) {
  int posix_level, posix_name, number;
  if (TranslateIntOption(level, name, &posix_level, &posix_name)) {
    if (!ReadInt(value, length, &number)) return Fail(EFAULT);
    return ::setsockopt(fd, posix_level, posix_name, &number, sizeof number);
  }
  if (level == kWinSolSocket && name == kWinSoLinger) {
    // The layer's struct linger is the C library's (two ints); Windows's is two u_short.
    linger posix_linger{};
    if (value != nullptr && length >= static_cast<int>(sizeof posix_linger)) {
      std::memcpy(&posix_linger, value, sizeof posix_linger);
    } else if (value != nullptr && length >= 4) {
      uint16_t windows_linger[2];
      std::memcpy(windows_linger, value, sizeof windows_linger);
      posix_linger = linger{windows_linger[0], windows_linger[1]};
    } else {
      return Fail(EFAULT);
    }
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &posix_linger, sizeof posix_linger);
  }
  if (level == kWinIpProtoIp && name == kWinIpMulticastIf) {
    if (value == nullptr || length < 4) return Fail(EFAULT);
    in_addr interface_address;
    std::memcpy(&interface_address, value, sizeof interface_address);
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
  }
  if (level == kWinIpProtoIp && (name == kWinIpAddMembership || name == kWinIpDropMembership)) {
    if (value == nullptr || length < 8) return Fail(EFAULT);
    uint32_t request[2];
    std::memcpy(request, value, sizeof request);
    return name == kWinIpAddMembership ? JoinGroup(fd, request[0], request[1])
                                       : LeaveGroup(fd, request[0], request[1]);
  }
  return Fail(ENOPROTOOPT);
}

int GetOption(int fd, int level, int name, void* value, int* length) {
  if (value == nullptr || length == nullptr) return Fail(EFAULT);
  int posix_level, posix_name;
  if (TranslateIntOption(level, name, &posix_level, &posix_name)) {
    if (*length < static_cast<int>(sizeof(int))) return Fail(EFAULT);
    int number = 0;
    socklen_t size = sizeof number;
    if (::getsockopt(fd, posix_level, posix_name, &number, &size) != 0) return -1;
    // Linux doubles buffer sizes for its bookkeeping; Windows reports what was asked for.
    if (posix_level == SOL_SOCKET && (posix_name == SO_RCVBUF || posix_name == SO_SNDBUF)) number /= 2;
    std::memcpy(value, &number, sizeof number);
    *length = sizeof number;
    return 0;
  }
  if (level == kWinSolSocket && name == kWinSoError) {
    if (*length < static_cast<int>(sizeof(int))) return Fail(EFAULT);
    const int pending = PendingError(fd);
    std::memcpy(value, &pending, sizeof pending);
    *length = sizeof pending;
    return 0;  // the caller translates the errno value
  }
  if (level == kWinIpProtoIp && name == kWinIpMulticastIf) {
    if (*length < 4) return Fail(EFAULT);
    in_addr interface_address{};
    socklen_t size = sizeof interface_address;
    if (::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, &size) != 0) return -1;
    std::memcpy(value, &interface_address, 4);
    *length = 4;
    return 0;
  }
  return Fail(ENOPROTOOPT);
}

int SetReuseAddress(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int SetMulticastAllOff(int fd) {
  const int off = 0;
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

int JoinGroup(int fd, uint32_t group, uint32_t interfaceAddress) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interfaceAddress;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

int LeaveGroup(int fd, uint32_t group, uint32_t interfaceAddress) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interfaceAddress;
  return ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

int PendingError(int fd) {
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
  return pending;
}

int BytesAvailable(int fd, size_t* bytes) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return -1;
  *bytes = static_cast<size_t>(available);
  return 0;
}

ssize_t SendTo(int fd, const Buffer* buffers, int count, int flags, const void* to, int toLength) {
  msghdr message{};
  message.msg_name = const_cast<void*>(to);
  message.msg_namelen = to != nullptr ? static_cast<socklen_t>(toLength) : 0;
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<Buffer*>(buffers));
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
}

ssize_t ReceiveFrom(int fd, const Buffer* buffers, int count, int flags, void* from, int* fromLength,
                    bool* truncated) {
  sockaddr_in peer{};
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<Buffer*>(buffers));
  message.msg_iovlen = static_cast<size_t>(count);
  const ssize_t received = ::recvmsg(fd, &message, flags);
  if (received < 0) return received;
  *truncated = (message.msg_flags & MSG_TRUNC) != 0;
  if (from != nullptr && fromLength != nullptr) {
    const int copy = *fromLength < static_cast<int>(sizeof peer) ? *fromLength : static_cast<int>(sizeof peer);
    std::memcpy(from, &peer, copy);
    *fromLength = sizeof peer;
  }
  return received;
}

namespace {
constexpr int kMaxBatch = 64;

#ifndef UDP_SEGMENT  // Linux 4.18
#define UDP_SEGMENT 103
#endif
constexpr size_t kMaxSegmentedBytes = 65507;  // what one UDP length field can carry
constexpr int kMaxSegments = 64;              // UDP_MAX_SEGMENTS of older kernels

bool SamePeer(const Message& a, const Message& b) {
  if (a.address == nullptr || b.address == nullptr) return a.address == b.address;
  return std::memcmp(a.address, b.address, sizeof(sockaddr_in)) == 0;
}

// How many messages from `first` can go as one segmented send: one peer, one length, the
// last of the run no longer than the others but not empty (an empty one would vanish in it).
int SegmentRun(const Message* messages, int first, int count) {
  const size_t length = messages[first].Length();
  if (length == 0) return 1;
  size_t total = length;
  int n = 1;
  while (first + n < count && n < kMaxSegments && total + length <= kMaxSegmentedBytes &&
         messages[first + n].Length() <= length && messages[first + n].Length() > 0 &&
         SamePeer(messages[first], messages[first + n])) {
    total += messages[first + n].Length();
    const bool shorter = messages[first + n].Length() < length;
    ++n;
    if (shorter) break;
  }
  return n;
}

constexpr int kMaxParts = 3;  // a message's buffer, rest and tail

// The message's parts at `vectors`, empty ones left out; how many (at least 1).
size_t GatherParts(const Message& message, iovec* vectors) {
  vectors[0] = {message.buffer.base, message.buffer.length};
  size_t n = 1;
  if (message.rest.length != 0) vectors[n++] = {message.rest.base, message.rest.length};
  if (message.tail.length != 0) vectors[n++] = {message.tail.base, message.tail.length};
  return n;
}

int SendEach(int fd, Message* messages, int count) {
  mmsghdr headers[kMaxBatch];
  iovec vectors[kMaxParts * kMaxBatch];
  for (int i = 0; i < count; ++i) {
    headers[i] = {};
    headers[i].msg_hdr.msg_name = messages[i].address;
    headers[i].msg_hdr.msg_namelen = messages[i].address != nullptr ? sizeof(sockaddr_in) : 0;
    headers[i].msg_hdr.msg_iov = vectors + kMaxParts * i;
    headers[i].msg_hdr.msg_iovlen = GatherParts(messages[i], vectors + kMaxParts * i);
  }
  const int sent = ::sendmmsg(fd, headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
  for (int i = 0; i < sent; ++i) messages[i].bytes = headers[i].msg_len;
  return sent;
}

}  // namespace

int SendMessages(int fd, Message* messages, int count, bool* segmentation) {
  if (count > kMaxBatch) count = kMaxBatch;
  if (!*segmentation) return SendEach(fd, messages, count);
  mmsghdr headers[kMaxBatch];
  iovec vectors[kMaxParts * kMaxBatch];
  int firstOf[kMaxBatch], runOf[kMaxBatch];
  alignas(cmsghdr) char controls[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
  int runs = 0;
  for (int i = 0; i < count; i += runOf[runs++]) {
    const int n = SegmentRun(messages, i, count);
    firstOf[runs] = i;
    runOf[runs] = n;
    headers[runs] = {};
    msghdr& m = headers[runs].msg_hdr;
    m.msg_name = messages[i].address;
    m.msg_namelen = messages[i].address != nullptr ? sizeof(sockaddr_in) : 0;
    // The run's parts one after the other: the stack cuts the whole at the segment size,
    // wherever the parts begin and end.
    size_t parts = 0;
    for (int j = i; j < i + n; ++j) parts += GatherParts(messages[j], vectors + kMaxParts * i + parts);
    m.msg_iov = vectors + kMaxParts * i;
    m.msg_iovlen = parts;
    if (n > 1) {
      m.msg_control = controls[runs];
      m.msg_controllen = sizeof controls[runs];
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(messages[i].Length());
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }
  const int sent = ::sendmmsg(fd, headers, static_cast<unsigned>(runs), MSG_NOSIGNAL);
  if (sent <= 0) {
    // Refused where the first run was segmented: a kernel without it (EINVAL, ENOPROTOOPT), a
    // route without checksum offload (EIO), or datagrams longer than the path's MTU (EMSGSIZE,
    // EINVAL), which single sends fragment.
    const bool segmented = runOf[0] > 1;
    if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
      *segmentation = false;
      return SendEach(fd, messages, count);
    }
    return sent;
  }
  int datagrams = 0;
  for (int r = 0; r < sent; ++r) {
    for (int j = 0; j < runOf[r]; ++j) messages[firstOf[r] + j].bytes = messages[firstOf[r] + j].Length();
    datagrams += runOf[r];
  }
  return datagrams;
}

int ReceiveMessages(int fd, Message* messages, int count) {
  mmsghdr headers[kMaxBatch];
  if (count > kMaxBatch) count = kMaxBatch;
  for (int i = 0; i < count; ++i) {
    headers[i] = {};
    headers[i].msg_hdr.msg_name = messages[i].address;
    headers[i].msg_hdr.msg_namelen = messages[i].address != nullptr ? sizeof(sockaddr_in) : 0;
    headers[i].msg_hdr.msg_iov = reinterpret_cast<iovec*>(&messages[i].buffer);
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int received = ::recvmmsg(fd, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < received; ++i) {
    messages[i].bytes = headers[i].msg_len;
    messages[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return received;
}

#ifndef UDP_GRO  // Linux 5.0
#define UDP_GRO 104
#endif

bool EnableReceiveCoalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ssize_t ReceiveCoalesced(int fd, void* buffer, size_t length, void* from, size_t* segment) {
  iovec vector = {buffer, length};
  sockaddr_in peer = {};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message = {};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) return received;
  *segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0 && static_cast<size_t>(size) < static_cast<size_t>(received)) *segment = static_cast<size_t>(size);
    }
  }
  std::memcpy(from, &peer, sizeof peer);
  return received;
}

bool ListInterfaces(std::vector<Interface>& interfaces) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    Interface record{};
    const unsigned flags = entry->ifa_flags;
    if (flags & IFF_UP) record.flags |= kWinIffUp;
    if (flags & IFF_BROADCAST) record.flags |= kWinIffBroadcast;
    if (flags & IFF_LOOPBACK) record.flags |= kWinIffLoopback;
    if (flags & IFF_POINTOPOINT) record.flags |= kWinIffPointToPoint;
    if (flags & IFF_MULTICAST) record.flags |= kWinIffMulticast;
    record.address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (entry->ifa_netmask != nullptr) {
      record.netmask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    }
    if ((flags & IFF_BROADCAST) && entry->ifa_broadaddr != nullptr) {
      record.broadcast = reinterpret_cast<sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
    }
    interfaces.push_back(record);
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace kestrum::sys
