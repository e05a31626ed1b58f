#include "engine/reliable_multicast.h"

#include <new>

#include "engine/frame_assembler.h"
#include "engine/reliable_multicast_receiver.h"
#include "engine/reliable_multicast_sender.h"

IReliableMulticastReceiver* RMCreateReceiver(IReliableMulticastReceiver::ICallback* callback,
                                             unsigned long context) {
  CReliableMulticastReceiver* receiver = new (std::nothrow) CReliableMulticastReceiver();
  if (receiver != nullptr) receiver->SetCallback(callback, context);
  return receiver;
}

IFrameAssembler* RMCreateFrameAssembler(unsigned long maxFrameSize,
                                        IFrameAssembler::ICallback* callback,
                                        unsigned long context) {
  return CFrameAssembler::Create(maxFrameSize, callback, context);
}

IReliableMulticastSender* RMCreateSender() {
  return new (std::nothrow) CReliableMulticastSender();
}

// dynamic_cast, because an application may hand in its own implementation of an interface.
int RMSetSenderKey(IReliableMulticastSender* sender, const void* key, unsigned long length) {
  auto* ours = dynamic_cast<CReliableMulticastSender*>(sender);
  return ours != nullptr && ours->SetKey(key, length) ? 1 : 0;
}

int RMSetReceiverKey(IReliableMulticastReceiver* receiver, const void* key, unsigned long length) {
  auto* ours = dynamic_cast<CReliableMulticastReceiver*>(receiver);
  return ours != nullptr && ours->SetKey(key, length) ? 1 : 0;
}
