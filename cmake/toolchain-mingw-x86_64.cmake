# Windows x86_64 with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix); runs under wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRUM_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
