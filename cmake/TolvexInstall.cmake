# Install rules and the .deb packages: the library (static or shared), its
# public headers under include/tolvex, tolvexget and brantwell, a CMake
# package (find_package(tolvex) gives tolvex::tolvex), a pkg-config file
# (tolvex.pc) and the API reference. One component per Debian package:
#
#   library    libtolvex0       the shared object and its SONAME link
#   dev        libtolvex-dev    headers, the .so link and the static archive,
#                               CMake and pkg-config files
#   tolvexget  tolvexget        the command and its manual page (no Qt)
#   brantwell  brantwell        the window
#   doc        tolvex-doc       the API reference (TOLVEX_PACKAGE_DOCS=ON)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)
option(TOLVEX_PACKAGE_DOCS "Build the API reference with the default target and package it (tolvex-doc)" OFF)

# The public headers need C++20 in every consumer.
target_compile_features(tolvex PUBLIC cxx_std_20)

# A consumer of a sanitized library needs the sanitizer runtimes too.
if(TOLVEX_SANITIZE)
  target_link_options(tolvex INTERFACE -fsanitize=address,undefined)
  set(TOLVEX_PC_EXTRA_LIBS " -fsanitize=address,undefined")
else()
  set(TOLVEX_PC_EXTRA_LIBS "")
endif()

# The public headers; source/lib/internal stays out of the installed tree.
set(TOLVEX_PUBLIC_HEADERS blcksock.h httpcookie.h httpdecode.h httperror.h httpform.h httpsend.h proxyenv.h ssl_openssl.h ssl_openssl_lib.h tolvexclasses.h tolvexcode.h tolvexfpc.h tolvexip.h tolvexlocation.h tolvexsock.h tolvexstartup.h tolvexutil.h)
list(TRANSFORM TOLVEX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/tolvex/)

get_target_property(TOLVEX_LIB_TYPE tolvex TYPE)
install(TARGETS tolvex EXPORT tolvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tolvex_static)
  install(TARGETS tolvex_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
install(FILES ${TOLVEX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvex COMPONENT dev)

# Installed programs of a shared build find the library beside them wherever
# the tree goes; under /usr (the packages) it is in the loader's own path,
# and Debian wants no run path there.
set(TOLVEX_PROGRAMS)
foreach(program tolvexget brantwell)
  if(TARGET ${program})
    list(APPEND TOLVEX_PROGRAMS ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${program})
  endif()
endforeach()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TOLVEX_DEFAULT_RPATH OFF)
else()
  set(TOLVEX_DEFAULT_RPATH ON)
endif()
option(TOLVEX_INSTALL_RPATH "Installed programs of a shared build find the library through a relative run path"
       ${TOLVEX_DEFAULT_RPATH})
if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY AND TOLVEX_INSTALL_RPATH AND TOLVEX_PROGRAMS)
  file(RELATIVE_PATH TOLVEX_BIN_TO_LIB /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${TOLVEX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${TOLVEX_BIN_TO_LIB}")
endif()

# Manual pages go in gzipped (-n: no name or time stamp, so builds repeat).
find_program(TOLVEX_GZIP gzip)
set(TOLVEX_MAN_tolvexget ${PROJECT_SOURCE_DIR}/tools/tolvexget.1)
set(TOLVEX_MAN_brantwell ${PROJECT_SOURCE_DIR}/docs/brantwell.1)
foreach(page ${TOLVEX_PROGRAMS})
  set(source ${TOLVEX_MAN_${page}})
  if(TOLVEX_GZIP)
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TOLVEX_GZIP} -9nc ${source} > ${gz}
      DEPENDS ${source} VERBATIM)
    add_custom_target(${page}_man ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${page})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${page})
  endif()
endforeach()

install(EXPORT tolvexTargets NAMESPACE tolvex:: FILE tolvexTargets.cmake
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tolvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvexConfig.cmake
  INSTALL_DESTINATION ${TOLVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvexConfig.cmake ${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so the installed tree can move.
file(RELATIVE_PATH TOLVEX_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
# The shared object brings its own dependencies; the archive needs them listed.
set(TOLVEX_PC_DEP_LIBS " -pthread -lpsl")
foreach(lib ${CMAKE_DL_LIBS} z brotlidec zstd)
  string(APPEND TOLVEX_PC_DEP_LIBS " -l${lib}")
endforeach()
if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY)
  set(TOLVEX_PC_LIBS "${TOLVEX_PC_EXTRA_LIBS}")
  set(TOLVEX_PC_LIBS_PRIVATE "Libs.private:${TOLVEX_PC_DEP_LIBS}")
else()
  set(TOLVEX_PC_LIBS "${TOLVEX_PC_DEP_LIBS}${TOLVEX_PC_EXTRA_LIBS}")
  set(TOLVEX_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvex.pc.in ${PROJECT_BINARY_DIR}/tolvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- .deb ----
# A static build has no shared object to ship: libtolvex0 is not made, the
# programs carry the library inside, and libtolvex-dev holds the archive.
set(TOLVEX_LIB_PACKAGE libtolvex${TOLVEX_SOVERSION})
set(TOLVEX_COMPONENTS dev ${TOLVEX_PROGRAMS})
if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY)
  list(PREPEND TOLVEX_COMPONENTS library)
endif()
if(TOLVEX_PACKAGE_DOCS)
  list(APPEND TOLVEX_COMPONENTS doc)
endif()
set(TOLVEX_DEB_NAME_library ${TOLVEX_LIB_PACKAGE})
set(TOLVEX_DEB_NAME_dev libtolvex-dev)
set(TOLVEX_DEB_NAME_tolvexget tolvexget)
set(TOLVEX_DEB_NAME_brantwell brantwell)
set(TOLVEX_DEB_NAME_doc tolvex-doc)

# Every package carries the copyright file and a changelog in its own
# documentation folder, as Debian asks.
string(TIMESTAMP TOLVEX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component ${TOLVEX_COMPONENTS})
  set(TOLVEX_DEB_PACKAGE ${TOLVEX_DEB_NAME_${component}})
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOLVEX_DEB_PACKAGE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/${TOLVEX_DEB_PACKAGE}/changelog @ONLY)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${docdir} COMPONENT ${component})
  if(TOLVEX_GZIP)
    set(gz ${PROJECT_BINARY_DIR}/debian/${TOLVEX_DEB_PACKAGE}/changelog.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${TOLVEX_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/${TOLVEX_DEB_PACKAGE}/changelog > ${gz}
      DEPENDS ${PROJECT_BINARY_DIR}/debian/${TOLVEX_DEB_PACKAGE}/changelog VERBATIM)
    add_custom_target(${component}_deb_changelog ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${docdir} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TOLVEX_COMPONENTS})
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvex")
set(CPACK_PACKAGE_CONTACT "Tolvex developers <tolvex@tolvex.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Stripped binaries; the debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
# The library decodes bodies with zlib, brotli and zstd and checks cookie
# domains with libpsl.
set(TOLVEX_RUNTIME_DEPENDS
  "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libpsl5 (>= 0.21), zlib1g (>= 1:1.2), libbrotli1, libzstd1")
set(TOLVEX_SAME_LIB "${TOLVEX_LIB_PACKAGE} (= ${CPACK_PACKAGE_VERSION})")
# OpenSSL is loaded with dlopen: without it everything but TLS still works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
# The maintained public suffix list; libpsl's built-in copy is the fallback.
set(TOLVEX_SUGGESTS "publicsuffix")

foreach(component ${TOLVEX_COMPONENTS})
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${TOLVEX_DEB_NAME_${component}})
endforeach()

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${TOLVEX_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SUGGESTS "${TOLVEX_SUGGESTS}")
# A shlibs file and the ldconfig trigger; "=" while every minor release may
# change the ABI. CPack reads only the package-wide switch (the library
# package is the only one with a shared object); the trigger file is ours.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "blocking C++ network stack: sockets, proxies, TLS, HTTP client
Tolvex is a blocking C++20 network stack: sockets, SOCKS and HTTP-tunnel
proxies, TLS over OpenSSL loaded at run time, and an HTTP/1.x client.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpsl-dev, zlib1g-dev, libbrotli-dev, libzstd-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "blocking C++ network stack: development files
The C++20 headers of Tolvex under include/tolvex, the CMake package
(tolvex::tolvex), the pkg-config file, the shared object's link (in a
shared build) and the static archive.")

set(CPACK_DEBIAN_TOLVEXGET_PACKAGE_SECTION net)
# zlib: tolvexget --compressed.
set(CPACK_DEBIAN_TOLVEXGET_PACKAGE_DEPENDS "${TOLVEX_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_TOLVEXGET_PACKAGE_SUGGESTS "${TOLVEX_SUGGESTS}")
set(CPACK_COMPONENT_TOLVEXGET_DESCRIPTION
  "command-line URL fetcher on the Tolvex network stack
tolvexget fetches URLs over HTTP and HTTPS, through HTTP and SOCKS
proxies, with options in the style of the common command-line fetchers.")

set(CPACK_DEBIAN_BRANTWELL_PACKAGE_SECTION web)
set(CPACK_DEBIAN_BRANTWELL_PACKAGE_DEPENDS
  "${TOLVEX_RUNTIME_DEPENDS}, libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4)")
set(CPACK_DEBIAN_BRANTWELL_PACKAGE_SUGGESTS "${TOLVEX_SUGGESTS}")
set(CPACK_COMPONENT_BRANTWELL_DESCRIPTION
  "small window that fetches one web page
brantwell fetches the page at the address typed into it and shows its
text, on the Tolvex network stack.")

set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
  "blocking C++ network stack: API reference
The HTML reference of the Tolvex library's public headers, with the
guide and the examples.")

if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", ${TOLVEX_SAME_LIB}")
  foreach(C TOLVEXGET BRANTWELL)
    string(PREPEND CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${TOLVEX_SAME_LIB}, ")
  endforeach()
endif()
include(CPack)
