#include "engine/reliable_multicast.h"

#include <new>

#include "engine/reliable_multicast_sender.h"

IReliableMulticastReceiver* RMCreateReceiver(IReliableMulticastReceiver::ICallback*, unsigned long) {
  return nullptr;  // the receiving side is not built yet
}

IFrameAssembler* RMCreateFrameAssembler(unsigned long, IFrameAssembler::ICallback*, unsigned long) {
  return nullptr;  // the receiving side is not built yet
}

IReliableMulticastSender* RMCreateSender() {
  return new (std::nothrow) CReliableMulticastSender();
}
