#!/usr/bin/env bash
# One-step set-up on Debian 12: installs the missing packages, configures and builds, then runs
#   demo   the demo against the embedded simulated daemon (default)
#   test   the whole test suite
set -euo pipefail
cd "$(dirname "$0")/.."

what="${1:-demo}"
case "$what" in demo|test) ;; *) echo "usage: $0 [demo|test]" >&2; exit 2 ;; esac

packages=(g++ cmake ninja-build pkg-config libasio-dev libprotobuf-dev protobuf-compiler
          libfmt-dev libcli11-dev libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev groff-base zsh)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# KORVEL_JOBS caps the build and test jobs on a shared machine (default: every CPU).
jobs="${KORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

if [ "$what" = demo ]; then
  exec ./build/release/apps/korvel-futu demo
else
  exec ctest --preset release -j "$jobs"
fi
