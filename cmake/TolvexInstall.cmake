# Install rules and the .deb: the library (static or shared), its public
# headers under include/tolvex, brantwell and tolvexget, a CMake package
# (find_package(tolvex) gives tolvex::tolvex) and a pkg-config file (tolvex.pc).
# Three components, one .deb each: library (the shared object), dev (headers,
# the .so link or the static archive, CMake and pkg-config files) and programs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)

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
set(TOLVEX_PUBLIC_HEADERS blcksock.h httpcookie.h httpdecode.h httperror.h httpsend.h proxyenv.h ssl_openssl.h ssl_openssl_lib.h tolvexclasses.h tolvexcode.h tolvexfpc.h tolvexip.h tolvexsock.h tolvexstartup.h tolvexutil.h)
list(TRANSFORM TOLVEX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/tolvex/)

get_target_property(TOLVEX_LIB_TYPE tolvex TYPE)
install(TARGETS tolvex EXPORT tolvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${TOLVEX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvex COMPONENT dev)

set(TOLVEX_PROGRAMS tolvexget)
if(TARGET brantwell)
  list(APPEND TOLVEX_PROGRAMS brantwell)
endif()
if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY)
  # The installed programs find the library beside them wherever the tree goes.
  file(RELATIVE_PATH TOLVEX_BIN_TO_LIB /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${TOLVEX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${TOLVEX_BIN_TO_LIB}")
endif()
install(TARGETS ${TOLVEX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/tools/tolvexget.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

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
set(TOLVEX_PC_DEP_LIBS " -pthread")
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
# tolvex (the programs), libtolvex-dev and, for a shared build, libtolvex0.
# A static build has no shared object to ship: libtolvex0 is not made, the
# programs carry the library inside, and libtolvex-dev holds the archive.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvex")
set(CPACK_PACKAGE_CONTACT "Tolvex developers <tolvex@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(TOLVEX_LIB_PACKAGE libtolvex${TOLVEX_SOVERSION})
set(TOLVEX_RUNTIME_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1")
set(TOLVEX_SAME_LIB "${TOLVEX_LIB_PACKAGE} (= ${CPACK_PACKAGE_VERSION})")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TOLVEX_LIB_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${TOLVEX_RUNTIME_DEPENDS}")
# A shlibs file and the ldconfig trigger; "=" while every minor release may change the ABI.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "blocking network stack: sockets, proxies, TLS, HTTP client\nTolvex is a blocking C++20 network stack: sockets, SOCKS and HTTP-tunnel proxies,\nTLS over OpenSSL loaded at run time, and an HTTP/1.x client. This package\nholds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtolvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Tolvex network stack: development files\nThe C++20 headers under include/tolvex, the CMake package (tolvex::tolvex),\nthe pkg-config file and the library to link (the .so link, or the static\narchive in a static build).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tolvex)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "Tolvex programs: the tolvexget command and the brantwell window\ntolvexget fetches URLs from the command line; brantwell is a small window\nthat fetches one page. Both run on the Tolvex network stack.")
# zlib: tolvexget --compressed.
set(TOLVEX_PROGRAMS_DEPENDS "${TOLVEX_RUNTIME_DEPENDS}, zlib1g (>= 1:1.2)")
if(TARGET brantwell)
  string(APPEND TOLVEX_PROGRAMS_DEPENDS ", libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4)")
endif()

if(TOLVEX_LIB_TYPE STREQUAL SHARED_LIBRARY)
  set(CPACK_COMPONENTS_ALL library dev programs)
  string(PREPEND TOLVEX_PROGRAMS_DEPENDS "${TOLVEX_SAME_LIB}, ")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TOLVEX_SAME_LIB}")
else()
  set(CPACK_COMPONENTS_ALL dev programs)
endif()
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${TOLVEX_PROGRAMS_DEPENDS}")
# OpenSSL is loaded with dlopen: without it everything but TLS still works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
include(CPack)
