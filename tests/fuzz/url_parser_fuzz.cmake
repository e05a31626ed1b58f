# The URL parser's fuzz target, built where the tree has no fuzz folder of its own yet (included
# from tests/client). Linux lanes build it with a driver that replays the seed corpus once, run
# by ctest; a long run builds it by hand with clang and -fsanitize=fuzzer (see the file's head).
if(WIN32 OR COMMAND kestrum_fuzz_target OR EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/CMakeLists.txt)
  return()
endif()
add_executable(url_parser_fuzz_replay
  ${PROJECT_SOURCE_DIR}/tests/fuzz/url_parser_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/tests/fuzz/url_parser_fuzz_replay.cpp)
target_link_libraries(url_parser_fuzz_replay PRIVATE KestrumStatic)
kestrum_warnings(url_parser_fuzz_replay)
add_test(NAME fuzz-corpus.url_parser_fuzz
         COMMAND url_parser_fuzz_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/url_parser_fuzz)
set_tests_properties(fuzz-corpus.url_parser_fuzz PROPERTIES LABELS fuzz-corpus TIMEOUT 600)
