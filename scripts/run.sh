#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the brantwell window.
# Arguments go to brantwell (an optional address to prefill).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
if [[ ! -x build/brantwell ]]; then
  echo "Built the library, tests and tools; the brantwell window is not part of this build yet."
  exit 0
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display found. Run the window under a virtual display instead:"
  echo "  xvfb-run -a build/brantwell"
  exit 1
fi
exec build/brantwell "$@"
