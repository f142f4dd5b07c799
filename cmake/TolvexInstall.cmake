# Install rules and the .deb: the static library, its public headers under
# include/tolvex, brantwell and tolvexget, a CMake package (find_package(tolvex)
# gives tolvex::tolvex) and a pkg-config file (tolvex.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)

# The public headers need C++20 in every consumer.
target_compile_features(tolvex PUBLIC cxx_std_20)

# A consumer of a sanitized static library needs the sanitizer runtimes too.
if(TOLVEX_SANITIZE)
  target_link_options(tolvex INTERFACE -fsanitize=address,undefined)
  set(TOLVEX_PC_EXTRA_LIBS " -fsanitize=address,undefined")
else()
  set(TOLVEX_PC_EXTRA_LIBS "")
endif()

# The public headers; source/lib/internal stays out of the installed tree.
set(TOLVEX_PUBLIC_HEADERS blcksock.h httpcookie.h httpsend.h ssl_openssl.h ssl_openssl_lib.h tolvexclasses.h tolvexcode.h tolvexfpc.h tolvexip.h tolvexsock.h tolvexstartup.h tolvexutil.h)
list(TRANSFORM TOLVEX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/tolvex/)

install(TARGETS tolvex EXPORT tolvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${TOLVEX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvex)
install(TARGETS tolvexget RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET brantwell)
  install(TARGETS brantwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/tolvexget.1)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tolvexget.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(EXPORT tolvexTargets NAMESPACE tolvex:: FILE tolvexTargets.cmake
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tolvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvexConfig.cmake
  INSTALL_DESTINATION ${TOLVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvexConfig.cmake ${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from where it lies, so the installed tree can move.
file(RELATIVE_PATH TOLVEX_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
set(TOLVEX_PC_DL_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND TOLVEX_PC_DL_LIBS " -l${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvex.pc.in ${PROJECT_BINARY_DIR}/tolvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- .deb ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VENDOR "Tolvex")
set(CPACK_PACKAGE_CONTACT "Tolvex developers <tolvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "blocking network stack (sockets, proxies, TLS, HTTP client) with tolvexget and brantwell")
set(CPACK_PACKAGE_DESCRIPTION
  "Tolvex is a blocking C++20 network stack: sockets, SOCKS and HTTP-tunnel proxies,\nTLS over OpenSSL loaded at run time, and an HTTP/1.x client. The package holds the\nstatic library, its headers, CMake and pkg-config files, the tolvexget command and\nthe brantwell window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# zlib: tolvexget --compressed.
set(TOLVEX_DEB_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, zlib1g (>= 1:1.2)")
if(TARGET brantwell)
  string(APPEND TOLVEX_DEB_DEPENDS ", libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4)")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TOLVEX_DEB_DEPENDS}")
# OpenSSL is loaded with dlopen: without it everything but TLS still works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
include(CPack)
