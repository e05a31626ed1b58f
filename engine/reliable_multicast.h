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

}  // extern "C"
