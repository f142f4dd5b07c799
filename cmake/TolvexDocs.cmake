# The API reference: `cmake --build build --target docs` runs Debian's
# doxygen over the public headers (TOLVEX_PUBLIC_HEADERS, from the install
# rules) and writes build/docs/html/index.html. Not part of the default build.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  if(TOLVEX_PACKAGE_DOCS)
    message(FATAL_ERROR "TOLVEX_PACKAGE_DOCS needs doxygen")
  endif()
  message(STATUS "doxygen not found: no docs target")
  return()
endif()

set(DOXYGEN_PROJECT_NAME "Tolvex")
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "Blocking network stack: sockets, proxies, TLS, HTTP client")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/docs/api.md)
set(DOXYGEN_EXAMPLE_PATH ${PROJECT_SOURCE_DIR}/examples)
# The headers' plain comments become documentation comments on the way in.
set(DOXYGEN_INPUT_FILTER "awk -f ${PROJECT_SOURCE_DIR}/scripts/doxygen-filter.awk")
set(DOXYGEN_EXTRACT_ALL YES)
set(DOXYGEN_EXTRACT_STATIC YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_SORT_MEMBER_DOCS NO)
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR}/include)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_GENERATE_TREEVIEW YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_WARN_LOGFILE ${PROJECT_BINARY_DIR}/docs/warnings.log)

if(TOLVEX_PACKAGE_DOCS)
  # The tolvex-doc package: built with everything else, installed as HTML.
  set(TOLVEX_DOCS_ALL ALL)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvex-doc COMPONENT doc)
endif()
doxygen_add_docs(docs ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/guide.md ${TOLVEX_PUBLIC_HEADERS} ${TOLVEX_DOCS_ALL}
  COMMENT "API reference in ${PROJECT_BINARY_DIR}/docs/html")
