#!/usr/bin/env bash
# Checks the code style: clang-format on every tracked .cpp and .h
# (.clang-format), then clang-tidy (.clang-tidy) on the library, the tools and
# the window, with the compile commands of a configure-only tree in build-lint/.
# Any finding makes the script fail.
#
#   scripts/lint.sh          check
#   scripts/lint.sh --fix    apply clang-tidy's fixes, then clang-format
#
# LINT_JOBS (default: the number of cores) runs that many clang-tidy at once;
# LINT_TIMEOUT (default 600 s) bounds each one.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[[ ${1:-} == --fix ]] && fix=1
jobs=${LINT_JOBS:-$(nproc)}
limit=${LINT_TIMEOUT:-600}
bash scripts/deps.sh

# The window's sources include the header uic writes; the rest needs only
# the compile commands.
dir=build-lint
cmake -S . -B "$dir" -DTOLVEX_BUILD_BENCH=OFF -DTOLVEX_BUILD_TESTS=OFF >/dev/null
if cmake --build "$dir" --target help | grep brantwell_window_autogen >/dev/null; then
  cmake --build "$dir" --target brantwell_window_autogen >/dev/null
fi

mapfile -t tidy_files < <(git ls-files 'source/lib/*.cpp' 'tools/*.cpp' 'brantwell*.cpp')
tidy() {
  # $1: extra clang-tidy argument per file ("" or an --export-fixes prefix)
  printf '%s\n' "${tidy_files[@]}" |
    xargs -P "$jobs" -I{} sh -c 'out=$(timeout "$1" clang-tidy -p "$2" --quiet ${3:+--export-fixes="$3$(echo "$4" | tr / _).yaml"} "$4" 2>&1) ||
      { echo "$out"; echo "clang-tidy failed on $4" >&2; exit 1; }
      printf "%s\n" "$out" | grep -v "warnings generated\.$" || true' sh "$limit" "$dir" "$1" {}
}

status=0
if ((fix)); then
  # Fixes are collected from every file first and applied once, so a change
  # to a header seen by several files is made once.
  fixes=$(mktemp -d)
  trap 'rm -rf "$fixes"' EXIT
  tidy "$fixes/" >/dev/null || true
  clang-apply-replacements "$fixes"
  git ls-files '*.cpp' '*.h' | xargs -P "$jobs" -n 8 clang-format -i
  echo "lint: fixes applied; run scripts/lint.sh again for what is left"
  exit 0
fi

echo "== clang-format"
if ! git ls-files '*.cpp' '*.h' | xargs -P "$jobs" -n 8 clang-format --dry-run -Werror; then
  echo "lint: formatting differs (scripts/lint.sh --fix applies it)"
  status=1
fi
echo "== clang-tidy (${#tidy_files[@]} files)"
report=$(tidy "" || echo "lint: clang-tidy failed")
if grep -qE "(warning|error):|lint: clang-tidy failed" <<<"$report"; then
  printf '%s\n' "$report"
  echo "lint: clang-tidy findings"
  status=1
fi
exit $status
