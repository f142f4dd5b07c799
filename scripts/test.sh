#!/usr/bin/env bash
# Installs the dependencies, builds the project and runs the whole test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan + UBSan build in build-asan/
#   extra arguments after the flag go to ctest (e.g. -L unit)
# TOLVEX_WERROR=ON in the environment turns compiler warnings into errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build; flags=(-DTOLVEX_WERROR="${TOLVEX_WERROR:-OFF}")
if [[ ${1:-} == --sanitize ]]; then
  dir=build-asan; flags+=(-DTOLVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug); shift
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@"
