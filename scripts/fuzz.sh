#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the `fuzz` preset) and runs each for N seconds (default 60)
# on a working copy of its seed corpus (build/fuzz/corpus/<target>; fuzz/corpus stays as it is).
# Usage: scripts/fuzz.sh [seconds] [target ...]   (JOBS=n bounds the parallel compiles)
# A single allocation above 16 MiB (twice the 8 MiB frame limit) or a process above 1 GiB
# counts as a failure: nothing a peer sends may make the decoders allocate by a length it claims.
#
# A failure leaves its input in build/fuzz/<target>-crash-<hash> (or -leak-, -timeout-, -oom-).
# Once the fault is fixed, keep the input as fuzz/corpus/<target>/crash-<hash> and commit it: the
# fuzz-replay tests feed every file there to its target in every build, so the crash stays fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_frame_decoder fuzz_quote_push fuzz_order_book_push fuzz_order_push fuzz_deal_push
           fuzz_kline_push fuzz_answer fuzz_request fuzz_daemon fuzz_config fuzz_daemon_config
           fuzz_state_file)
fi
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${seconds}s"
  # An input of the daemon's target starts a daemon and waits for its answers.
  timeout=10
  [ "$t" = fuzz_daemon ] && timeout=60
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build/fuzz/fuzz/$t" "$work" "fuzz/corpus/$t" \
      -max_total_time="$seconds" -max_len=65536 -timeout="$timeout" \
      -rss_limit_mb=1024 -malloc_limit_mb=16 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$t-" 2>"build/fuzz/$t.log"; then
    echo "   FAILED: see build/fuzz/$t.log and build/fuzz/$t-*"
    echo "   (fixed: keep the input as fuzz/corpus/$t/crash-<hash>; it is replayed from then on)"
    tail -n 30 "build/fuzz/$t.log" >&2
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+ +DONE" "build/fuzz/$t.log" | tail -n 2 || true
  fi
done
exit $status
