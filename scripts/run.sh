#!/usr/bin/env bash
# Installs the dependencies, builds the brantwell program and starts its window.
# Arguments go to brantwell: an optional address that replaces the default one
# in the address box, e.g.  bash scripts/run.sh 127.0.0.1:8080/index.html
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build >/dev/null
targets=$(cmake --build build --target help)
if ! grep -qx '\.\.\. brantwell' <<<"$targets"; then
  echo "brantwell is not part of this build: Qt 6 Widgets (qt6-base-dev) was not found." >&2
  exit 1
fi
cmake --build build -j"$(nproc)" --target brantwell
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  cat >&2 <<'MSG'
No display found: brantwell is a window program and needs an X11 or Wayland
display. On a machine without one, run it under a virtual display:

  xvfb-run -a build/brantwell

(the window then exists but nobody sees it; bash scripts/screenshot.sh shows
what it looks like by taking a picture of it under Xvfb).
MSG
  exit 1
fi
exec build/brantwell "$@"
