# Settings of the Windows build (mingw-w64 cross build from Linux; see the toolchain files).
# Nothing above platform/ changes: platform/ includes the system headers and these settings
# only choose how the library and the tests are linked and run.

# The compiler runtimes (libgcc, libstdc++, winpthread) are linked in statically, so that
# Kestrum.dll and the test programs need no DLL beside the system's own under Wine or Windows.
add_link_options(-static-libgcc -static-libstdc++ -static)

# Kestrum.dll, as the library is named on Windows (mingw would otherwise call it libKestrum.dll).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# GoogleTest from Debian's source package, built with this toolchain. It provides the same
# GTest:: targets that find_package(GTest) gives on Linux.
if(KESTRUM_TESTS AND NOT TARGET GTest::gtest)
  set(KESTRUM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
  if(NOT EXISTS ${KESTRUM_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KESTRUM_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KESTRUM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    # Third-party code: our warning policy is not theirs.
    set_target_properties(${t} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  endforeach()
endif()

# Tests run under wine64 in a private prefix of this build directory, one Wine process per
# test program (Wine takes seconds to start). 32-bit programs cannot run on these machines.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTRUM_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(KESTRUM_WINE64)
    set(KESTRUM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Private Wine prefix of the Windows test run")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  else()
    message(STATUS "wine64 not found: the Windows tests are built but cannot be run here")
  endif()
endif()
