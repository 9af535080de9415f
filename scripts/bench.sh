#!/usr/bin/env bash
# Builds korvel-bench in release mode and runs it with repetitions pinned to a set of cores, runs
# the pandas model of the history conversion on the same cores in the same run, and prints the
# table of targets: case, figure, limit, ratio, target, met / not met, with the load average and
# the commit.
# Usage: scripts/bench.sh [output.json] [extra Google Benchmark flags...]
#   e.g. scripts/bench.sh bench.json --benchmark_filter='Quote|Order'
# Environment: KORVEL_BENCH_BUILD (build directory, default build/bench; configured only when it
# has no CMakeCache.txt), KORVEL_BENCH_CPUS (taskset list, default the first 8 cores or all),
# KORVEL_BENCH_JOBS (build jobs, default 3), KORVEL_BENCH_REPS (default 5),
# KORVEL_BENCH_MIN_TIME (seconds per repetition, default 0.2).
# Writes output.json (Google Benchmark), output.pandas.json (the model) and output.txt (the table).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-bench.json}"
[ $# -gt 0 ] && shift
build="${KORVEL_BENCH_BUILD:-build/bench}"
jobs="${KORVEL_BENCH_JOBS:-3}"
reps="${KORVEL_BENCH_REPS:-5}"
min_time="${KORVEL_BENCH_MIN_TIME:-0.2}"
ncpu="$(nproc 2>/dev/null || echo 2)"
cpus="${KORVEL_BENCH_CPUS:-0-$(( (ncpu < 8 ? ncpu : 8) - 1 ))}"
python=/usr/bin/python3  # Debian's interpreter, where python3-pandas installs (not a pyenv one)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
    -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_APPS=OFF >/dev/null
fi
cmake --build "$build" --target korvel-bench -j "$jobs"

if ! "$python" -c 'import pandas' 2>/dev/null; then
  echo "installing python3-pandas for the history model" >&2
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq python3-pandas >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null && apt-get install -y -qq python3-pandas >/dev/null; }
  else
    sudo apt-get install -y -qq python3-pandas >/dev/null
  fi
fi

commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git status --porcelain -- src include sim bench 2>/dev/null)" ] && commit="$commit+changes"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "nproc: $ncpu, pinned to cores $cpus"
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $commit"
  echo "load average: $load_before"
} >&2

taskset -c "$cpus" "$build/bench/korvel-bench" --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time" \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
# The model converts as many page rows as the end-to-end case received (its "fetched" counter).
fetched="$("$python" -c '
import json, sys
for b in json.load(open(sys.argv[1])).get("benchmarks", []):
    if b["name"].startswith("BM_HistoryEndToEnd") and "fetched" in b:
        print(int(b["fetched"])); break
else:
    print(172000)' "$out")"
pandas_out="${out%.json}.pandas.json"
taskset -c "$cpus" "$python" bench/pandas_history_model.py --rows 165000 --fetched "$fetched" \
  --reps "$reps" --out "$pandas_out" >/dev/null
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

"$python" bench/bench_summary.py "$out" "$pandas_out" --commit "$commit" \
  --load "$load_before at the start, $load_after at the end" | tee "${out%.json}.txt"
echo "wrote $out, $pandas_out, ${out%.json}.txt" >&2
