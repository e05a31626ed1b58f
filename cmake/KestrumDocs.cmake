# The `docs` target: the HTML API reference of the headers applications include, built with
# doxygen into <build>/docs/html, warnings as errors. Where doxygen is missing there is no target.
find_program(KESTRUM_DOXYGEN doxygen)

# Called once every folder has listed its public headers (kestrum_public_headers).
function(kestrum_docs_target)
  if(NOT KESTRUM_DOXYGEN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_property(headers GLOBAL PROPERTY KESTRUM_PUBLIC_HEADERS)
  # The platform layer's headers are the Windows API's names, documented by their owner.
  list(FILTER headers EXCLUDE REGEX "/platform/")
  list(APPEND headers ${KESTRUM_GENERATED_DIR}/engine/version.h)
  set(KESTRUM_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  list(JOIN headers " " KESTRUM_DOCS_INPUT)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KESTRUM_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND bash ${PROJECT_SOURCE_DIR}/docs/run_doxygen.sh ${KESTRUM_DOXYGEN} ${KESTRUM_DOCS_DIR}
    DEPENDS ${headers} ${PROJECT_SOURCE_DIR}/docs/mainpage.md
    COMMENT "API reference: ${KESTRUM_DOCS_DIR}/html/index.html" VERBATIM)
endfunction()
