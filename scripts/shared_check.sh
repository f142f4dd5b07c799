#!/usr/bin/env bash
# The shared library as CI does not otherwise build it: the library and
# tolvexget with -DBUILD_SHARED_LIBS=ON in build-shared-check/, installed into
# a scratch prefix. Checks the SONAME, the links beside the library, and that
# the installed tolvexget runs on the installed library with no help from the
# environment. Then the same tree with the window and the API reference,
# configured for /usr, makes the Debian packages: their split, and lintian
# must report no errors (its warnings are printed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build-shared-check
# Every setting given, since the package build below reuses this tree.
cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_GUI=OFF \
  -DTOLVEX_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr/local -DTOLVEX_INSTALL_RPATH=ON -DTOLVEX_PACKAGE_DOCS=OFF >/dev/null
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

# ---- the Debian packages ----
# (No grep -q after dpkg-deb: it would end the pipe early, and pipefail would
# count the listing's broken pipe as a failure.)
cmake -S . -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DTOLVEX_INSTALL_RPATH=OFF -DTOLVEX_BUILD_GUI=ON \
  -DTOLVEX_PACKAGE_DOCS=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
debs="$dir/debs"
rm -rf "$debs"
cpack -G DEB -B "$debs" --config "$dir/CPackConfig.cmake" >/dev/null
deb() { ls "$debs"/"$1"_*.deb 2>/dev/null || fail "no package $1"; }
for p in libtolvex0 libtolvex-dev tolvexget brantwell tolvex-doc; do
  deb "$p" >/dev/null
  dpkg-deb -c "$(deb "$p")" | grep "\./usr/share/doc/$p/copyright$" >/dev/null || fail "$p has no copyright file"
done
dpkg-deb -f "$(deb tolvexget)" Depends | grep -i qt >/dev/null && fail "tolvexget depends on Qt"
dpkg-deb -c "$(deb tolvexget)" | grep '\./usr/share/man/man1/tolvexget\.1\.gz$' >/dev/null || fail "the manual page is not gzipped"
dpkg-deb -c "$(deb libtolvex0)" | grep "\./usr/lib/$(gcc -print-multiarch)/libtolvex\.so\.0" >/dev/null ||
  fail "the library is not in the multiarch folder"
dpkg-deb -c "$(deb libtolvex-dev)" | grep 'libtolvex\.a$' >/dev/null || fail "libtolvex-dev has no static archive"
control=$(mktemp -d "$prefix/control.XXXXXX")
dpkg-deb -e "$(deb libtolvex0)" "$control"
grep -q '^libtolvex 0 libtolvex0' "$control/shlibs" || fail "libtolvex0 has no shlibs file"
grep -q 'ldconfig' "$control/triggers" || fail "libtolvex0 has no ldconfig trigger"
unpacked=$(mktemp -d "$prefix/unpacked.XXXXXX")
dpkg-deb -x "$(deb tolvexget)" "$unpacked"
file -L "$unpacked/usr/bin/tolvexget" | grep ', stripped' >/dev/null || fail "tolvexget is not stripped"
if command -v lintian >/dev/null; then
  # Errors fail the check; warnings are shown.
  lintian --fail-on error --no-tag-display-limit "$debs"/*.deb || fail "lintian reports errors"
else
  fail "lintian is not installed (scripts/deps.sh)"
fi
echo "shared check: packages $(cd "$debs" && echo *.deb) pass lintian without errors"
