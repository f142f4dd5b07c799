#!/usr/bin/env bash
# The project as another project's subproject (add_subdirectory): only the
# library is built, under the namespaced name tolvex::tolvex, and a consumer
# links and runs it. The tests, the window, tolvexget, the benchmarks and the
# install rules must stay out of the parent's build.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "subproject check: $*" >&2; exit 1; }

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent CXX)
add_subdirectory("$src" tolvex)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE tolvex::tolvex)
CMAKE
cat >"$work/parent/main.cpp" <<'CPP'
#include <tolvex/httpcookie.h>
#include <tolvex/tolvexutil.h>

#include <cstdio>

int main() {
  tolvex::TCookieJar jar;
  // The public suffix list is linked in: co.uk is refused, bank.co.uk taken.
  const bool suffix = jar.SetFromHeader("a=1; Domain=co.uk", "www.bank.co.uk", "/", false, 0);
  const bool site = jar.SetFromHeader("b=2; Domain=bank.co.uk", "www.bank.co.uk", "/", false, 0);
  std::printf("%d %d %s\n", suffix, site, jar.HeaderFor("api.bank.co.uk", "/", false, 0).c_str());
  return 0;
}
CPP
cmake -S "$work/parent" -B "$work/build" ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
targets=$(cmake --build "$work/build" --target help)
for t in tolvexget brantwell brantwell_window httpsend_test tolvex_testsupport package install docs; do
  grep -qE "^\.\.\. $t( |$)" <<<"$targets" && fail "the parent's build has the target $t"
done
cmake --build "$work/build" -j"$(nproc)" --target consumer >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build failed"; }
out=$("$work/build/consumer")
[[ $out == "0 1 b=2" ]] || fail "the consumer printed '$out'"
echo "subproject check: only the library is built, as tolvex::tolvex; the consumer runs"
