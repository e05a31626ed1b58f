// Joins the fragments a receiver delivers into whole frames for the application.
#pragma once

#include <stdint.h>

#include "engine/reliable_multicast.h"

// Driven by one receiver's thread (its callbacks, one at a time); created and released by the
// application's controlling thread. No lock: nothing else touches the frame buffer.
class CFrameAssembler : public IReliableMulticastReceiver::ICallback, public IFrameAssembler {
 public:
  // The receiver's callbacks.
  void OnStreamStart(unsigned long streamId, unsigned long context) override;
  void OnData(const void* data, unsigned short length, unsigned long context, int first,
              int last) override;
  void OnDataLost(unsigned short groupId, unsigned char index, unsigned long context) override;
  virtual ~CFrameAssembler();

  void Release() override;
  IReliableMulticastReceiver::ICallback* GetCallback() override;

  // A new assembler with a frame buffer of maxFrameSize bytes; null if either allocation fails
  // or the size is beyond what a frame length can count.
  static CFrameAssembler* Create(unsigned long maxFrameSize, IFrameAssembler::ICallback* callback,
                                 unsigned long context);

 private:
  CFrameAssembler();
  CFrameAssembler(const CFrameAssembler&) = delete;
  CFrameAssembler& operator=(const CFrameAssembler&) = delete;

  int m_nBufferSize;
  uint8_t* m_pBuffer;
  int m_nLength;
  IFrameAssembler::ICallback* m_pCallback;
  unsigned long m_dwContext;
};
