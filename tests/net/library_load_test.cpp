// The shared library starts Windows Sockets when it is loaded, counted with the application's
// own Initialize and Uninitialize. The test programs link the static archive, which has no load
// hook, so the shared library is loaded here by path, as an application would load it.
#include <gtest/gtest.h>

#if defined(_WIN32) || !defined(KESTRUM_SHARED_LIBRARY)

TEST(LibraryLoad, NeedsTheSharedLibraryPath) {
  GTEST_SKIP() << "the load hook is checked against libKestrum.so in the Linux build";
}

#else

#include <dlfcn.h>

namespace {

// The library's own copies of the names (mangled: the exported surface is C++).
constexpr char kInitializeCount[] = "_ZN12CSocketUtils18m_nInitializeCountE";
constexpr char kInitialize[] = "_ZN12CSocketUtils10InitializeEv";
constexpr char kUninitialize[] = "_ZN12CSocketUtils12UninitializeEv";
// socket is of kestrum::winsock, where it does not clash with the C library's.
constexpr char kSocket[] = "_ZN7kestrum7winsock6socketEiii";
constexpr char kCloseSocket[] = "_Z11closesocketj";

TEST(LibraryLoad, StartsWindowsSocketsCountedWithTheApplication) {
  // Never closed: unloading would strand the library's process-wide allocations.
  void* library = dlopen(KESTRUM_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  auto* count = static_cast<int*>(dlsym(library, kInitializeCount));
  auto initialize = reinterpret_cast<int (*)()>(dlsym(library, kInitialize));
  auto uninitialize = reinterpret_cast<void (*)()>(dlsym(library, kUninitialize));
  auto makeSocket = reinterpret_cast<unsigned int (*)(int, int, int)>(dlsym(library, kSocket));
  auto closeSocket = reinterpret_cast<int (*)(unsigned int)>(dlsym(library, kCloseSocket));
  ASSERT_TRUE(count && initialize && uninitialize && makeSocket && closeSocket) << dlerror();

  EXPECT_EQ(*count, 1) << "loading ran Initialize once";
  const unsigned int s = makeSocket(2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  EXPECT_NE(s, ~0u) << "Windows Sockets of the library is started";
  if (s != ~0u) closeSocket(s);

  EXPECT_EQ(initialize(), 1);
  EXPECT_EQ(*count, 2);
  uninitialize();
  EXPECT_EQ(*count, 1) << "the application's stop leaves the library's start";
}

}  // namespace

#endif
