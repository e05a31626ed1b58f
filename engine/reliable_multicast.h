// The public surface of the reliable multicast engine: five interfaces and three factories.
//
// Applications compiled against the library call the interfaces' operations by their position
// in the virtual table, so the order of the declarations below is part of the contract. None of
// the interfaces has a virtual destructor: an object is destroyed only through its Release.
#pragma once

#include "platform/kestrum_api.h"

// A sender of one stream at a time. Open, Close and Release come from one controlling thread;
// SendFragment and SendFrame from any number of threads while open; the getters from anywhere.
class KESTRUM_API IReliableMulticastSender {
 public:
  virtual void Release() = 0;
  virtual int Open(const char* localAddress, const char* destAddress, unsigned short port,
                   float rateKbps, float bufferSeconds, int flushIdleGroups, int syncMode,
                   float redundancy, unsigned short maxPayload, unsigned short groupSize) = 0;
  virtual void Close() = 0;
  virtual int SendFragment(const void* data, unsigned short length, unsigned long timeoutMs,
                           int first, int last, int syncPoint) = 0;
  virtual int SendFrame(const void* data, unsigned long length, unsigned long timeoutMs,
                        int syncPoint) = 0;
  virtual unsigned long GetSentPacketCount() = 0;
  virtual double GetSentBytes() = 0;

 protected:
  ~IReliableMulticastSender() = default;
};

// A receiver of one stream. Its callbacks run on the receiver's own thread, one at a time.
class KESTRUM_API IReliableMulticastReceiver {
 public:
  // Implemented by the application (or by a frame assembler).
  class KESTRUM_API ICallback {
   public:
    virtual void OnStreamStart(unsigned long streamId, unsigned long context) = 0;
    virtual void OnData(const void* data, unsigned short length, unsigned long context, int first,
                        int last) = 0;
    virtual void OnDataLost(unsigned short groupId, unsigned char index,
                            unsigned long context) = 0;

   protected:
    ~ICallback() = default;
  };

  virtual void Release() = 0;
  virtual int Open(const char* localAddress, const char* groupAddress, unsigned short port,
                   float rateKbps, float bufferSeconds, unsigned short maxPayload,
                   unsigned short groupSize) = 0;
  virtual void Close() = 0;
  virtual int GetPendingGroupCount() = 0;
  virtual int GetGroupCapacity() = 0;
  virtual void SetSourceFilter(unsigned long address, unsigned short port) = 0;

 protected:
  ~IReliableMulticastReceiver() = default;
};

// Joins the fragments a receiver delivers into whole frames. Driven by one receiver thread.
class KESTRUM_API IFrameAssembler {
 public:
  // Implemented by the application only.
  class KESTRUM_API ICallback {
   public:
    virtual void OnStreamStart(unsigned long streamId, unsigned long context) = 0;
    virtual void OnFrame(const void* frame, unsigned long length, unsigned long context) = 0;
    virtual void OnFrameIncomplete(const void* data, unsigned long length,
                                   unsigned long context) = 0;

   protected:
    ~ICallback() = default;
  };

  virtual void Release() = 0;
  virtual IReliableMulticastReceiver::ICallback* GetCallback() = 0;

 protected:
  ~IFrameAssembler() = default;
};

extern "C" {

// A new, closed sender; null if memory runs out.
KESTRUM_API IReliableMulticastSender* RMCreateSender();

// A new, closed receiver calling `callback` (may be null) with `context`; null if memory runs out.
KESTRUM_API IReliableMulticastReceiver* RMCreateReceiver(
    IReliableMulticastReceiver::ICallback* callback, unsigned long context);

// A new assembler with a frame buffer of maxFrameSize bytes; null if either cannot be allocated.
KESTRUM_API IFrameAssembler* RMCreateFrameAssembler(unsigned long maxFrameSize,
                                                    IFrameAssembler::ICallback* callback,
                                                    unsigned long context);

// Authenticated streams, opt in: a pre-shared key of 16 to 64 bytes for a sender or a receiver
// made by the factories above, from its next Open on (a stream already open keeps what it had);
// a null key of length 0 removes it. Call from the thread that opens and closes the object.
// Returns 1, or 0 for another length or an object of another kind (the key then unchanged).
// The key is copied, never traced, and wiped when replaced, removed or released; the stream's
// own keyed state is wiped when it closes.
//
// Without a key every datagram is byte for byte as before. With one, every datagram of the
// stream, both ways, carries a 24-byte trailer: a 64-bit counter and a 16-byte tag,
// HMAC-SHA-256 truncated to 128 bits, over the port it is sent to, the datagram and the counter.
// A receiver drops, before anything else looks at it, a datagram whose tag fails, whose trailer
// is missing or whose counter it has seen from that source (1024 counters per source); the
// sender does the same with requests. Both ends must hold the same key: a keyless receiver
// delivers nothing of a keyed stream, and a keyed one nothing of a plain stream.
// What it costs: 24 bytes on every datagram (the largest is maxPayload + 13 + 24 bytes, and
// receive buffers grow by as much), one HMAC per datagram sent and one per datagram received.
KESTRUM_API int RMSetSenderKey(IReliableMulticastSender* sender, const void* key,
                               unsigned long length);
KESTRUM_API int RMSetReceiverKey(IReliableMulticastReceiver* receiver, const void* key,
                                 unsigned long length);

}  // extern "C"
