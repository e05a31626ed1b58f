// Several datagrams in one call: calls of our own beside the Windows Sockets ones. Where the
// system has batch calls (sendmmsg, recvmmsg) one system call carries the batch, and a run of
// datagrams of one length to one peer crosses the send stack as one segmented buffer where the
// kernel offers it (UDP_SEGMENT); they still leave the host as separate datagrams, though a
// capture on the sending host's own interface may show the run whole, as it shows TCP before
// segmentation. On Windows the calls loop over sendto and recvfrom, with the same results.
// Either way they follow the socket's mode and its network events as the single calls do: a
// receive call re-enables FD_READ, a send that finds no room re-enables FD_WRITE. The Windows
// form may leave an FD_READ record made between its single receives, as Winsock leaves one
// after any receive that left data queued.
#pragma once

#include "platform/platform.h"

// One datagram of a batch.
struct _DATAGRAM {
  char* buf;             // send: the datagram; receive: where it is stored
  unsigned long len;     // send: its length; receive: the room at buf
  unsigned long bytes;   // receive: bytes stored, at most len
  int error;             // receive: 0, or WSAEMSGSIZE for a datagram longer than len, cut to it
  sockaddr_in address;   // send: the destination; receive: the source
  // Send only: bytes that follow buf's in the same datagram, so that a header and a payload
  // kept apart go as one without being copied together; none while restLen is 0.
  char* rest = nullptr;
  unsigned long restLen = 0;
  // Send only: bytes that follow rest's (a trailer behind a payload left where it lies); none
  // while tailLen is 0.
  char* tail = nullptr;
  unsigned long tailLen = 0;
};

// The most datagrams one call takes; a longer batch is cut to it.
constexpr int kMaxDatagramBatch = 64;

// Sends datagrams[0..count) in order. Returns how many went, 1..count: fewer when the socket
// ran out of room or a later datagram failed (the caller offers the rest again); SOCKET_ERROR
// with the error of WSAGetLastError when the first could not go. Only a blocking socket waits,
// and only for the first datagram.
int SendDatagramBatch(SOCKET s, _DATAGRAM* datagrams, int count);

// Receives what is queued, up to count datagrams, into datagrams[0..); returns how many came
// (at least 1). With nothing queued a blocking socket waits for the first datagram as recvfrom
// does; a non-blocking one fails with WSAEWOULDBLOCK. A datagram longer than its buffer comes
// cut, with WSAEMSGSIZE in its error, and the batch goes on.
int ReceiveDatagramBatch(SOCKET s, _DATAGRAM* datagrams, int count);

// Lets the system hand a datagram socket runs of datagrams of one length from one peer as one
// buffer, which ReceiveDatagramBatch cuts back into the datagrams they were (UDP_GRO): the
// receive stack is then crossed once per run, as a segmented send crosses the send stack once.
// Datagrams keep their boundaries, order and source; a run the batch has no room for is handed
// out over the next calls, and the socket's FD_READ stays recorded meanwhile. Only
// ReceiveDatagramBatch may read the socket afterwards. FALSE, with nothing changed, where the
// system has no such thing (Windows, where batches are single receives anyway).
BOOL EnableDatagramCoalescing(SOCKET s);
