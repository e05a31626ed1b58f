# Fuzz targets: one libFuzzer program per parser of outside input, kept in the tree with a seed
# corpus in <folder>/corpus/<name>/.
#
#   kestrum_fuzz_target(<name> SOURCES <files...> [LIBS <libraries...>])
#
# The sources define LLVMFuzzerTestOneInput and link against the static library.
# - With KESTRUM_FUZZ=ON (clang only; the whole tree is then built with coverage for the fuzzer)
#   <name> is a libFuzzer program, and ctest runs it for KESTRUM_FUZZ_SECONDS (label "fuzz"),
#   new inputs going to a folder in the build tree, findings to <build>/fuzz-findings/.
# - Otherwise <name> is built with a small driver that replays every file of its corpus once,
#   and ctest runs that replay (label "fuzz-corpus") in every Linux lane.
option(KESTRUM_FUZZ "Build the fuzz targets as libFuzzer programs (needs clang)" OFF)
set(KESTRUM_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under ctest")

if(KESTRUM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRUM_FUZZ needs clang (CXX=clang++); the compiler is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT TARGET kestrum_fuzzers)
  add_custom_target(kestrum_fuzzers)
endif()

function(kestrum_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    return()
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus at ${corpus}")
  endif()
  if(KESTRUM_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    set(findings ${CMAKE_BINARY_DIR}/fuzz-findings/${name}/)
    file(MAKE_DIRECTORY ${work} ${findings})
    add_test(NAME fuzz.${name}
             COMMAND ${name} -max_total_time=${KESTRUM_FUZZ_SECONDS} -timeout=10
                     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${findings}
                     ${work} ${corpus})
    math(EXPR limit "${KESTRUM_FUZZ_SECONDS} * 3 + 120")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME fuzz-corpus.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz-corpus.${name} PROPERTIES LABELS fuzz-corpus TIMEOUT 600)
  endif()
  target_link_libraries(${name} PRIVATE KestrumStatic ${ARG_LIBS})
  kestrum_warnings(${name})
  add_dependencies(kestrum_fuzzers ${name})
endfunction()
