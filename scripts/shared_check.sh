#!/usr/bin/env bash
# The shared library as CI does not otherwise build it: the library and
# tolvexget with -DBUILD_SHARED_LIBS=ON in build-shared-check/, installed into
# a scratch prefix. Checks the SONAME, the links beside the library, and that
# the installed tolvexget runs on the installed library with no help from the
# environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build-shared-check
cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_GUI=OFF \
  -DTOLVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$dir" --prefix "$prefix" >/dev/null

lib=$(find "$prefix" -name 'libtolvex.so.0.*' -type f)
fail() { echo "shared check: $*" >&2; exit 1; }
[[ -n $lib ]] || fail "no libtolvex.so.0.* installed"
libdir=$(dirname "$lib")
[[ $(readlink "$libdir/libtolvex.so.0") == $(basename "$lib") ]] || fail "libtolvex.so.0 does not link to $lib"
[[ $(readlink "$libdir/libtolvex.so") == libtolvex.so.0 ]] || fail "libtolvex.so does not link to libtolvex.so.0"
readelf -d "$lib" | grep -q 'Library soname: \[libtolvex.so.0\]' || fail "SONAME is not libtolvex.so.0"
loaded=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/tolvexget" | awk '$1 == "libtolvex.so.0" { print $3 }')
[[ -n $loaded && $(realpath "$loaded") == "$lib" ]] ||
  fail "the installed tolvexget loads '${loaded:-nothing}', not $lib"
env -u LD_LIBRARY_PATH "$prefix/bin/tolvexget" --help >/dev/null || fail "the installed tolvexget does not run"
echo "shared check: $(basename "$lib"), SONAME libtolvex.so.0, installed tolvexget runs on it"
