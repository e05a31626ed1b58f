# What `cmake --install` puts in place: libKestrum.so with its SONAME, the public headers under
# include/kestrum/ (kept at the paths the sources include them by, "engine/reliable_multicast.h"),
# the CMake package Kestrum (imported target Kestrum::Kestrum), the pkg-config file kestrum.pc and
# the licence under share/doc/kestrum/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRUM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrum)
set(KESTRUM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrum)
set(KESTRUM_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrum)
set(KESTRUM_LICENSE MIT)

# kestrum_public_headers(header...): the headers of the calling folder that applications include.
# Each folder lists its own; they install under include/kestrum/<folder>/.
function(kestrum_public_headers)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header IN LISTS ARGN)
    get_filename_component(subfolder "${folder}/${header}" DIRECTORY)
    install(FILES ${header} DESTINATION ${KESTRUM_INSTALL_INCLUDEDIR}/${subfolder})
    set_property(GLOBAL APPEND PROPERTY KESTRUM_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
endfunction()

# Called once the Kestrum target exists.
function(kestrum_install_package)
  install(TARGETS Kestrum EXPORT KestrumTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${KESTRUM_INSTALL_INCLUDEDIR})
  install(EXPORT KestrumTargets NAMESPACE Kestrum:: DESTINATION ${KESTRUM_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrumConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KestrumConfig.cmake INSTALL_DESTINATION ${KESTRUM_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrumConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KestrumConfig.cmake ${PROJECT_BINARY_DIR}/KestrumConfigVersion.cmake
    DESTINATION ${KESTRUM_INSTALL_CMAKEDIR})

  # kestrum.pc finds its prefix from its own place, so that an installed tree can be moved.
  file(RELATIVE_PATH KESTRUM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" KESTRUM_PC_TO_PREFIX "${KESTRUM_PC_TO_PREFIX}")
  if(WIN32)
    set(KESTRUM_PC_LIBS_PRIVATE "-lws2_32 -lmswsock -lbcrypt")
  else()
    set(KESTRUM_PC_LIBS_PRIVATE "-pthread -lcrypto")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrum.pc.in ${PROJECT_BINARY_DIR}/kestrum.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KESTRUM_INSTALL_DOCDIR})
endfunction()
