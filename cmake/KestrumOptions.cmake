# Compiler flags shared by every target of the project.

function(kestrum_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
endfunction()

if(KESTRUM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTRUM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KESTRUM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUM_SANITIZE must be empty, 'address' or 'thread'")
endif()

find_package(Threads REQUIRED)
if(WIN32)
  # synchronization: WaitOnAddress and its wakes.
  set(KESTRUM_PLATFORM_LIBS ws2_32 mswsock user32 synchronization)
else()
  set(KESTRUM_PLATFORM_LIBS Threads::Threads)
endif()
# HMAC-SHA-256 for authenticated streams: BCrypt on Windows, OpenSSL's libcrypto elsewhere.
if(WIN32)
  set(KESTRUM_CRYPTO_LIBS bcrypt)
else()
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  set(KESTRUM_CRYPTO_LIBS OpenSSL::Crypto)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/KestrumWindows.cmake)
endif()
