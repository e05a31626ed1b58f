#include "platform/wait_without_spin.h"

DWORD WaitForMultipleObjectsWithoutSpin(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}
