#include "net/shared_handle.h"

#include "platform/platform.h"

namespace kestrum::net {

long* ShareHandle(long*& sourceCount) {
  if (sourceCount == nullptr) sourceCount = new long(1);
  InterlockedIncrement(sourceCount);
  return sourceCount;
}

bool ReleaseHandle(long*& count) {
  long* const held = count;
  count = nullptr;
  if (held == nullptr) return true;
  if (InterlockedDecrement(held) > 0) return false;
  delete held;
  return true;
}

}  // namespace kestrum::net
