# Windows i686 (the 32-bit target) with Debian's mingw-w64 (g++-mingw-w64-i686-posix).
# Built only: these machines cannot execute 32-bit Windows code.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTRUM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
