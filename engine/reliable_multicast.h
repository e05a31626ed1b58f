/// @file
/// The public surface of the reliable multicast engine: five interfaces and three factories.
///
/// Applications compiled against the library call the interfaces' operations by their position
/// in the virtual table, so the order of the declarations below is part of the contract. None of
/// the interfaces has a virtual destructor: an object is destroyed only through its Release.
///
/// Vocabulary: a stream is the traffic of one sender between Open and Close; a fragment is one
/// piece of application data handed over by one SendFragment; a frame is one application
/// message, cut into fragments by SendFrame and joined again by a frame assembler; a group is k
/// consecutive data packets protected together by Reed-Solomon parity packets; the ring is the
/// fixed number of groups both sides keep for repair, sized from the rate and the buffering
/// time: data older than the ring can no longer be repaired and is reported lost.
#pragma once

#include "platform/kestrum_api.h"

/// A sender of one stream at a time, made by RMCreateSender and destroyed by Release.
///
/// Threads: Open, Close and Release come from one controlling thread, never at once; SendFragment
/// and SendFrame from any number of threads while the sender is open (no thread may be inside
/// them when Close or Release starts); the two counters from any thread, without a lock (a value
/// may be a moment old). The sender runs two threads of its own between Open and Close: one
/// sends everything, one receives the receivers' repair requests.
class KESTRUM_API IReliableMulticastSender {
 public:
  /// Closes the sender if it is open (exactly as Close, with its close report), then frees it.
  /// The pointer is invalid afterwards.
  virtual void Release() = 0;

  /// Opens a stream: binds the sockets, sizes the ring, starts the two threads and draws a new
  /// stream id. Meant for a closed sender; on an open one it fails and leaves it closed.
  ///
  /// @param localAddress the local interface, dotted-decimal IPv4 text: the data socket is bound
  ///   to it with any free port, the request socket to port + 2; also the outgoing multicast
  ///   interface.
  /// @param destAddress where the data goes, dotted-decimal IPv4 text: a multicast group
  ///   (224.0.0.0 to 239.255.255.255), a broadcast address (last octet 255) or a unicast address.
  /// @param port the base port P, host order: data, parity and repair packets go to P, status
  ///   packets to P + 1, repair requests come back to P + 2.
  /// @param rateKbps the send rate limit in kbit/s (1 kbit = 1024 bits), above 0; datagrams are
  ///   paced to it, and it sizes the ring.
  /// @param bufferSeconds how many seconds of traffic at @p rateKbps the ring holds, above 0.
  ///   The ring holds ceil(ceil(trunc(rateKbps x bufferSeconds x 128) / maxPayload) / groupSize)
  ///   groups, taken modulo 65536.
  /// @param flushIdleGroups non-zero: while idle, the sender completes a partly filled group
  ///   with empty packets so that receivers can decode it without waiting for more data.
  /// @param syncMode non-zero: every packet names the latest group that holds a sync-point
  ///   fragment, so that a late receiver starts there; 0: every packet names its own group.
  /// @param redundancy packets sent per data packet, at least 1.0: after each full group,
  ///   trunc((redundancy - 1) x groupSize + 0.9) parity packets follow at once, and a request for
  ///   m missing packets is answered with up to trunc(m x redundancy + 0.9) packets.
  /// @param maxPayload the largest fragment in bytes, 1 to 8191.
  /// @param groupSize k, the data packets per group, 1 to 128.
  /// @return non-zero when the sockets, buffers and threads are all up; 0 on any failure (an
  ///   address that does not parse, a port in use, no memory, a thread not started), with the
  ///   sender closed again; Open may then be called again. Receivers must be opened with the
  ///   same @p rateKbps, @p bufferSeconds, @p maxPayload and @p groupSize.
  virtual int Open(const char* localAddress, const char* destAddress, unsigned short port,
                   float rateKbps, float bufferSeconds, int flushIdleGroups, int syncMode,
                   float redundancy, unsigned short maxPayload, unsigned short groupSize) = 0;

  /// Stops the threads, closes the sockets and frees the stream's buffers; writes the close
  /// report to the trace (engine/trace_output.h) when there is something to report. Fragments
  /// queued and not yet sent are dropped. Safe on a closed sender; it may be opened again.
  virtual void Close() = 0;

  /// Queues one fragment: copies it into a free slot of the send queue (16 slots) and returns
  /// without waiting for it to be sent.
  ///
  /// @param data the fragment's bytes; copied before the call returns. May be null only when
  ///   @p length is 0.
  /// @param length the fragment's length in bytes, 0 to the maxPayload given to Open; a length
  ///   of 0 travels but is never delivered.
  /// @param timeoutMs how long to wait for a free slot when the queue is full, in milliseconds;
  ///   0 does not wait, 0xFFFFFFFF (INFINITE) waits without limit.
  /// @param first bit 0 set: the fragment starts a frame.
  /// @param last bit 0 set: the fragment ends a frame.
  /// @param syncPoint non-zero: a late receiver may start at this fragment (see syncMode).
  /// @return non-zero once queued; 0 when the sender is closed, @p length is above maxPayload,
  ///   no slot became free within @p timeoutMs, or the sender was closed while waiting.
  virtual int SendFragment(const void* data, unsigned short length, unsigned long timeoutMs,
                           int first, int last, int syncPoint) = 0;

  /// Cuts a frame into fragments of min(remaining, maxPayload) bytes and queues each with
  /// SendFragment: first set on the first, last on the final one, the sync point on the first
  /// only.
  ///
  /// @param data the frame's bytes; copied before the call returns.
  /// @param length the frame's length in bytes; 0 queues nothing.
  /// @param timeoutMs the wait for a free slot, as for SendFragment, for each fragment.
  /// @param syncPoint non-zero: the first fragment is a sync point.
  /// @return non-zero when every fragment was queued (and for a length of 0); 0 at the first
  ///   fragment that could not be queued, with the fragments before it left queued.
  virtual int SendFrame(const void* data, unsigned long length, unsigned long timeoutMs,
                        int syncPoint) = 0;

  /// @return the datagrams sent to the data port since Open (data, flush, parity and repair
  ///   packets; status packets are not counted); 0 after Close.
  virtual unsigned long GetSentPacketCount() = 0;

  /// @return the bytes of the datagrams that GetSentPacketCount counts, 11-byte packet headers
  ///   included; 0 after Close.
  virtual double GetSentBytes() = 0;

 protected:
  ~IReliableMulticastSender() = default;
};

/// A receiver of one stream, made by RMCreateReceiver and destroyed by Release.
///
/// Threads: Open, Close and Release come from one controlling thread, never at once; the
/// getters and SetSourceFilter from any thread, without a lock. Between Open and Close the
/// receiver runs one thread of its own, which receives, decodes, sends repair requests and
/// makes every callback.
class KESTRUM_API IReliableMulticastReceiver {
 public:
  /// What a receiver delivers, implemented by the application (or by a frame assembler).
  ///
  /// Every call is made on the receiver's own thread, one at a time, with the receiver's lock
  /// held. A callback must not call Close or Release of its own receiver (Close waits for that
  /// very thread to end), and should return soon: the receiver neither receives nor repairs
  /// meanwhile. Data passed to a call is valid only during the call.
  class KESTRUM_API ICallback {
   public:
    /// The receiver has locked onto a stream: on the first data packet after Open, and again
    /// whenever packets of another stream arrive (its sender was opened anew). The old
    /// stream's undelivered data is dropped and the loss counters start afresh.
    /// @param streamId the stream's 32-bit id, drawn by the sender at Open.
    /// @param context the value given to RMCreateReceiver, unchanged.
    virtual void OnStreamStart(unsigned long streamId, unsigned long context) = 0;

    /// One fragment, in the sender's order.
    /// @param data the fragment's bytes, valid only during the call.
    /// @param length the fragment's length in bytes, 1 to 8191.
    /// @param context the value given to RMCreateReceiver, unchanged.
    /// @param first 1 when the fragment starts a frame, else 0, as the sender set it.
    /// @param last 1 when the fragment ends a frame, else 0, as the sender set it.
    virtual void OnData(const void* data, unsigned short length, unsigned long context, int first,
                        int last) = 0;

    /// A data packet could neither be received nor rebuilt before its group left the ring: its
    /// fragments are gone. It comes in the place where that packet's OnData calls would have
    /// come.
    /// @param groupId the 16-bit id of the packet's group.
    /// @param index the packet's place in its group, 0 to groupSize - 1.
    /// @param context the value given to RMCreateReceiver, unchanged.
    virtual void OnDataLost(unsigned short groupId, unsigned char index,
                            unsigned long context) = 0;

   protected:
    ~ICallback() = default;
  };

  /// Closes the receiver if it is open, then frees it. The pointer is invalid afterwards.
  /// Not from one of its own callbacks.
  virtual void Release() = 0;

  /// Opens the receiver on a stream: binds its sockets, joins the group, sizes the ring and
  /// starts its thread. Meant for a closed receiver; on an open one it fails and leaves it closed.
  ///
  /// @param localAddress dotted-decimal IPv4 text: the bind address of the receiver's sockets
  ///   and the interface on which it joins a multicast group.
  /// @param groupAddress the sender's destination, dotted-decimal IPv4 text (a multicast group,
  ///   a broadcast or a unicast address).
  /// @param port the sender's base port P, host order; the receiver listens on P and P + 1 and
  ///   sends its repair requests to P + 2.
  /// @param rateKbps the sender's rate limit in kbit/s.
  /// @param bufferSeconds the sender's buffering time in seconds.
  /// @param maxPayload the sender's largest fragment in bytes, 1 to 8191.
  /// @param groupSize the sender's data packets per group, 1 to 128.
  /// @return non-zero when the sockets, buffers and thread are all up; 0 on any failure, with
  ///   the receiver closed again. The last four arguments must be the sender's: they give the
  ///   decoder the same block size and ring as the sender's encoder.
  virtual int Open(const char* localAddress, const char* groupAddress, unsigned short port,
                   float rateKbps, float bufferSeconds, unsigned short maxPayload,
                   unsigned short groupSize) = 0;

  /// Stops the thread, closes the sockets and frees the stream's buffers; writes the close
  /// report to the trace when there is something to report. Undelivered data is dropped. Safe
  /// on a closed receiver; it may be opened again. Not from one of its own callbacks.
  virtual void Close() = 0;

  /// @return the groups the receiver is waiting on now (its window), meaningful while open.
  virtual int GetPendingGroupCount() = 0;

  /// @return the ring size in groups, computed at Open.
  virtual int GetGroupCapacity() = 0;

  /// From the next datagram on, drops datagrams that come from another source. The filter
  /// survives Close and Open.
  /// @param address the source's IPv4 address in network byte order (as in sin_addr); 0 for any.
  /// @param port the source's port in host order; 0 for any.
  virtual void SetSourceFilter(unsigned long address, unsigned short port) = 0;

 protected:
  ~IReliableMulticastReceiver() = default;
};

/// Joins the fragments a receiver delivers into whole frames, made by RMCreateFrameAssembler
/// and destroyed by Release. It has no open state and no lock: it is driven by the one receiver
/// thread whose callback it is. Release the receiver before the assembler.
class KESTRUM_API IFrameAssembler {
 public:
  /// What an assembler delivers, implemented by the application. Every call is made on the
  /// thread of the receiver that drives the assembler, under that receiver's lock, with the
  /// same rules as IReliableMulticastReceiver::ICallback: no Close or Release of that receiver
  /// from here; data valid only during the call.
  class KESTRUM_API ICallback {
   public:
    /// The receiver locked onto a new stream; any partial frame was dropped first.
    /// @param streamId the stream's 32-bit id.
    /// @param context the value given to RMCreateFrameAssembler, unchanged.
    virtual void OnStreamStart(unsigned long streamId, unsigned long context) = 0;

    /// One whole frame: the fragments from a first one through a last one, joined.
    /// @param frame the frame's bytes, valid only during the call.
    /// @param length the frame's length in bytes, at most the maxFrameSize of the assembler.
    /// @param context the value given to RMCreateFrameAssembler, unchanged.
    virtual void OnFrame(const void* frame, unsigned long length, unsigned long context) = 0;

    /// The bytes collected of a frame whose end never came (a fragment was lost, or the frame
    /// outgrew the buffer), reported when the next frame starts.
    /// @param data the bytes collected, valid only during the call.
    /// @param length their count.
    /// @param context the value given to RMCreateFrameAssembler, unchanged.
    virtual void OnFrameIncomplete(const void* data, unsigned long length,
                                   unsigned long context) = 0;

   protected:
    ~ICallback() = default;
  };

  /// Frees the assembler and its buffer. The pointer is invalid afterwards.
  virtual void Release() = 0;

  /// @return the assembler's own receiver callback, to be passed to RMCreateReceiver; valid
  ///   until Release.
  virtual IReliableMulticastReceiver::ICallback* GetCallback() = 0;

 protected:
  ~IFrameAssembler() = default;
};

extern "C" {

/// Makes a sender. Any thread.
/// @return a new, closed sender; null if memory runs out.
KESTRUM_API IReliableMulticastSender* RMCreateSender();

/// Makes a receiver. Any thread.
/// @param callback what the receiver delivers to; null delivers nothing. It must outlive the
///   receiver.
/// @param context handed back unchanged with every callback.
/// @return a new, closed receiver; null if memory runs out.
KESTRUM_API IReliableMulticastReceiver* RMCreateReceiver(
    IReliableMulticastReceiver::ICallback* callback, unsigned long context);

/// Makes a frame assembler. Any thread.
/// @param maxFrameSize the largest frame in bytes; the frame buffer is allocated now.
/// @param callback what the assembler delivers to; it must outlive the assembler.
/// @param context handed back unchanged with every callback.
/// @return a new assembler; null if the object or its buffer cannot be allocated.
KESTRUM_API IFrameAssembler* RMCreateFrameAssembler(unsigned long maxFrameSize,
                                                    IFrameAssembler::ICallback* callback,
                                                    unsigned long context);

/// @name Authenticated streams (opt in)
/// Without a key every datagram is byte for byte as before. With one, every datagram of the
/// stream, both ways, carries a 24-byte trailer: a 64-bit counter and a 16-byte tag,
/// HMAC-SHA-256 truncated to 128 bits, over the port it is sent to, the datagram and the counter.
/// A receiver drops, before anything else looks at it, a datagram whose tag fails, whose trailer
/// is missing or whose counter it has seen from that source (1024 counters per source); the
/// sender does the same with requests. Both ends must hold the same key: a keyless receiver
/// delivers nothing of a keyed stream, and a keyed one nothing of a plain stream.
/// What it costs: 24 bytes on every datagram (the largest is maxPayload + 13 + 24 bytes, and
/// receive buffers grow by as much), one HMAC per datagram sent and one per datagram received.
/// A keyed sender has one thread more, which makes the tags of full batches beside the send
/// thread; it spins for up to 20 microseconds after its last tag before it sleeps.
/// @{

/// Sets the pre-shared key of a sender made by RMCreateSender, from its next Open on (a stream
/// already open keeps what it had). Call from the thread that opens and closes the sender.
/// The key is copied, never traced, and wiped when replaced, removed or released; the stream's
/// own keyed state is wiped when it closes.
/// @param sender the sender; another kind of object is refused.
/// @param key the key's bytes, or null with length 0 to remove the key.
/// @param length the key's length in bytes, 16 to 64 (0 with a null key).
/// @return 1, or 0 for another length or object (the key then unchanged).
KESTRUM_API int RMSetSenderKey(IReliableMulticastSender* sender, const void* key,
                               unsigned long length);
/// Sets the pre-shared key of a receiver made by RMCreateReceiver, from its next Open on; as
/// RMSetSenderKey.
/// @param receiver the receiver; another kind of object is refused.
/// @param key the key's bytes, or null with length 0 to remove the key.
/// @param length the key's length in bytes, 16 to 64 (0 with a null key).
/// @return 1, or 0 for another length or object (the key then unchanged).
KESTRUM_API int RMSetReceiverKey(IReliableMulticastReceiver* receiver, const void* key,
                                 unsigned long length);
/// @}

}  // extern "C"
