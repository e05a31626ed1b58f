// The library's load and unload hook: Windows Sockets is started before any application code
// runs and stopped when the library goes. Counted with the application's own Initialize and
// Uninitialize calls. Linked only into the shared library; the static archive never pulls it in.
#include "net/socket_utils.h"

#if defined(_WIN32)

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The library loads even when Windows Sockets does not start.
      CSocketUtils::Initialize();
      break;
    case DLL_PROCESS_DETACH:
      CSocketUtils::Uninitialize();
      break;
    default:
      break;
  }
  return TRUE;
}

#else

namespace {

__attribute__((constructor)) void AttachLibrary() { CSocketUtils::Initialize(); }

__attribute__((destructor)) void DetachLibrary() { CSocketUtils::Uninitialize(); }

}  // namespace

#endif
