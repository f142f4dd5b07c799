#!/usr/bin/env bash
# Builds the library and the tests that drive it from several threads with
# ThreadSanitizer in build-tsan/ and runs them: the concurrency test (many
# HTTP clients on many threads, plain and HTTPS, direct and through a proxy,
# against a real nginx), and the socket, TLS and HTTP tests whose cancels,
# stop flags and scripted peers act from other threads. Any data race
# reported in the stack's shared state fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build-tsan
cmake -S . -B "$dir" -DTOLVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_GUI=OFF \
  -DTOLVEX_BUILD_BENCH=OFF -DTOLVEX_WERROR="${TOLVEX_WERROR:-OFF}" >/dev/null
tests=(concurrency_test tolvexsock_net_test blcksock_transfer_test ssl_openssl_test httpsend_test)
cmake --build "$dir" -j"$(nproc)" --target "${tests[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
for t in "${tests[@]}"; do
  echo "== $t"
  "$dir/tests/$t"
done
