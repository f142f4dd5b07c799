#!/usr/bin/env bash
# Builds the library and the concurrency test with ThreadSanitizer in
# build-tsan/ and runs that test: many HTTP clients on many threads, plain
# and HTTPS, direct and through a proxy, against a real nginx. Any data race
# reported in the stack's shared state fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build-tsan
cmake -S . -B "$dir" -DTOLVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_GUI=OFF \
  -DTOLVEX_BUILD_BENCH=OFF -DTOLVEX_WERROR="${TOLVEX_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target concurrency_test
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
"$dir/tests/concurrency_test"
