# Compiler flags as usage requirements of two interface libraries, never as
# directory-wide options: every target we compile links both PRIVATE (see
# tolvex_apply_build_flags at the end of the top CMakeLists.txt), and the
# installed package and the projects built against it see neither.
#
#   tolvex_warnings    -Wall -Wextra -Wshadow -Wconversion; -Werror with
#                      TOLVEX_WERROR=ON (CI)
#   tolvex_instrument  the sanitizer, fuzzer and ThreadSanitizer builds
#                      (TOLVEX_SANITIZE, TOLVEX_FUZZ, TOLVEX_TSAN)

option(TOLVEX_WERROR "Turn compiler warnings into errors (CI)" OFF)

add_library(tolvex_warnings INTERFACE)
target_compile_options(tolvex_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
if(TOLVEX_WERROR)
  target_compile_options(tolvex_warnings INTERFACE -Werror)
  # GCC 12 at -O3 reports std::string copies inside libstdc++ as overlapping
  # (-Wrestrict, GCC bug 105651): shown, but not fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tolvex_warnings INTERFACE -Wno-error=restrict)
  endif()
endif()

add_library(tolvex_instrument INTERFACE)
if(TOLVEX_SANITIZE)
  target_compile_options(tolvex_instrument INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tolvex_instrument INTERFACE -fsanitize=address,undefined)
endif()
# Fuzzing: everything is instrumented for coverage and checked by ASan and
# UBSan; only the fuzz targets link libFuzzer's main (fuzz/CMakeLists.txt).
if(TOLVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TOLVEX_FUZZ needs clang: configure with CXX=clang++")
  endif()
  target_compile_options(tolvex_instrument INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -g)
  target_link_options(tolvex_instrument INTERFACE -fsanitize=address,undefined)
endif()
# Data-race checks of the process-wide locks with many clients on many threads.
if(TOLVEX_TSAN)
  target_compile_options(tolvex_instrument INTERFACE -fsanitize=thread -fno-omit-frame-pointer -g)
  target_link_options(tolvex_instrument INTERFACE -fsanitize=thread)
endif()

# Links both libraries into every target compiled in <dir> and below.
# BUILD_INTERFACE keeps them out of the exported package (a static library
# passes its PRIVATE dependencies on as link-only ones).
function(tolvex_apply_build_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${t} PRIVATE $<BUILD_INTERFACE:tolvex_warnings>
                                         $<BUILD_INTERFACE:tolvex_instrument>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tolvex_apply_build_flags(${sub})
  endforeach()
endfunction()
