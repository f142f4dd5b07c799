#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each one for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/, crash
# inputs to build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                 every target, 15 s each (CI)
#   scripts/fuzz.sh 600             every target, 10 minutes each
#   scripts/fuzz.sh 3600 http_response_fuzz   one target for an hour
#
# A crash, a leak, a broken property or a hang (10 s per input) makes the
# script fail; turn the input in build-fuzz/artifacts/ into a regression test.
# FUZZ_SEED fixes libFuzzer's seed (CI sets it, so a red run can be replayed
# and a change is not blamed for what a random walk found elsewhere; long
# runs leave it unset).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-15}}
shift || true
bash scripts/deps.sh

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DTOLVEX_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF \
  -DTOLVEX_WERROR="${TOLVEX_WERROR:-OFF}" -DTOLVEX_BUILD_GUI=OFF -DTOLVEX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [[ -d fuzz/corpus/$t ]] && seeds=("fuzz/corpus/$t")
  seed=()
  [[ -n ${FUZZ_SEED:-} ]] && seed=("-seed=$FUZZ_SEED")
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=("-dict=fuzz/$t.dict")
  echo "== $t: ${seconds}s"
  if ! "$dir/fuzz/$t" "$corpus" "${seeds[@]}" "${dict[@]}" "${seed[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 -malloc_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$t-" 2>"$dir/$t.log"; then
    tail -n 60 "$dir/$t.log"
    echo "== $t: FAILED (input in $dir/artifacts/)"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$dir/$t.log" | sed "s/^/   /"
  fi
done
exit $status
