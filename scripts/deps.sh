#!/usr/bin/env bash
# Installs everything the build, the program and the test suite need on Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  g++ cmake make pkg-config libgtest-dev libgmock-dev libcli11-dev
  # content decoding in the library (THTTPSend::SetDecodeContent, tolvexget --compressed)
  zlib1g-dev libbrotli-dev libzstd-dev
  # the cookie jar's public suffix list (the library and the maintained list file)
  libpsl-dev publicsuffix
  # the window
  qt6-base-dev qt6-qpa-plugins libqt6widgets6 xvfb xauth
  # the window's screenshot (scripts/screenshot.sh): clicks and frame-buffer pictures
  xdotool netpbm
  # the platform: service names for port resolution, TLS at run time
  netbase openssl libssl3 ca-certificates
  # real peers the tests start on loopback
  nginx-light squid tinyproxy dante-server microsocks apache2-utils curl
  # formatting and static checks (scripts/lint.sh)
  clang-format clang-tidy clang-tools-14
  # fuzzing and leak checks
  clang libclang-rt-14-dev
  # benchmarks (peak memory with /usr/bin/time)
  time
  # the API reference (the `docs` build target)
  doxygen
  # checks of the Debian packages (scripts/shared_check.sh)
  lintian file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  # Packaged services must not start on install: the tests run their own instances.
  echo exit 101 | $SUDO tee /usr/sbin/policy-rc.d >/dev/null; $SUDO chmod +x /usr/sbin/policy-rc.d
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
