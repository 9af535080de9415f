#!/usr/bin/env bash
# Builds korvel-bench in release mode and runs it with repetitions, writing the JSON of the run.
# Usage: scripts/bench.sh [output.json] [extra Google Benchmark flags...]
#   e.g. scripts/bench.sh bench.json --benchmark_filter='Quote|Order'
# The machine may be shared: compare ratios within one run (the counters x_limit, x_p50, x_p99,
# x_packed, pushes_per_s) and read the medians of the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-bench.json}"
[ $# -gt 0 ] && shift
build="${KORVEL_BENCH_BUILD:-build/bench}"
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
  -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_APPS=OFF >/dev/null
cmake --build "$build" --target korvel-bench -j "$jobs"
{
  echo "nproc: $(nproc)"
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >&2
"$build/bench/korvel-bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo "wrote $out" >&2
