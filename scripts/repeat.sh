#!/usr/bin/env bash
# The reliability and concurrency tests repeated until one fails, pinned to two cores as on the
# smallest CI machine (run a build beside it for load). The preset's build must exist.
# Usage: scripts/repeat.sh [release|tsan|asan] [repeats (default 10)] [cores (default 0,1)]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
repeats="${2:-10}"
cores="${3:-0,1}"
case "$preset" in release|tsan|asan) ;; *) echo "usage: $0 [release|tsan|asan] [repeats] [cores]" >&2; exit 2 ;; esac
[[ "$repeats" =~ ^[1-9][0-9]*$ ]] || { echo "$0: repeats must be a positive number" >&2; exit 2; }
jobs="$(taskset -c "$cores" nproc)"
start=$(date +%s)
status=0
taskset -c "$cores" ctest --preset "$preset" -L 'reliability|concurrency' \
  --repeat "until-fail:$repeats" -j "$jobs" || status=$?
echo "repeat.sh: $preset, until-fail:$repeats on cores $cores: exit $status after $(( $(date +%s) - start )) s"
exit "$status"
