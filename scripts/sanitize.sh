#!/usr/bin/env bash
# Sanitizer builds: every test under AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer. Usage: scripts/sanitize.sh [asan|tsan|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
# KORVEL_JOBS caps the build and test jobs on a shared machine (default: every CPU).
jobs="${KORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"

run() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

case "$which" in
  asan) run asan ;;
  tsan) run tsan ;;
  all) run asan; run tsan ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
