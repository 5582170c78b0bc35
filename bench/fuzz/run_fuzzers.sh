#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer + ASan + UBSan) and runs each fuzz target for a set time,
# one after the other (or KL_FUZZ_PARALLEL at once), then prints executions, executions per second
# and crashes per target.
#   bench/fuzz/run_fuzzers.sh <seconds per target> [target ...]     (targets: the names in tests/fuzz)
# Each run starts from the target's kept inputs (tests/fuzz/corpus/<target>, never written here) and
# grows a corpus in a temporary folder; an input that crashes, leaks, times out (-timeout) or passes
# the memory limit (-rss_limit_mb) stops that target's run and is copied to
# build/fuzz/findings/<target>/ (minimise it with `fuzz_<target> -minimize_crash=1 -runs=10000 <file>`
# and keep it under tests/fuzz/corpus/<target>/ once the fault is fixed: ctest then replays it).
# KL_FUZZ_RUNS=<n> also stops each target after n executions (-runs), whichever comes first: with a
# long time per target, each runs to n executions, one after the other.
# KL_FUZZ_NO_BUILD=1 skips the build; KL_FUZZ_KEEP_CORPUS=<dir> keeps the grown corpora there.
# KL_FUZZ_TIMEOUT=<s> sets -timeout (default 10). libFuzzer counts it in wall time, so a long run that
# shares the machine (at nice 19, as it should) needs more, or a starved input is reported as a hang.
set -euo pipefail
seconds=${1:?seconds per target, e.g. 60}
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
all=(admission_review kubeconfig exec_credential map_set quantity image_version watch_event http_request kubesim_body json_reader)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# Inputs longer than a target's decoder needs only slow it down; the servers' limits are crossed.
max_len() {
  case $1 in
    quantity) echo 256 ;;
    map_set | image_version | json_reader) echo 1024 ;;
    exec_credential) echo 4096 ;;
    kubeconfig) echo 8192 ;;
    http_request) echo 32768 ;;
    *) echo 16384 ;;
  esac
}

# The YAML targets allocate through yaml-cpp (built without frame pointers), and the allocation stacks
# ASan records keep adding to its stack store: kubeconfig's memory grew by about 1 MB per thousand
# inputs (past -rss_limit_mb long before ten million) and the store took a third of its time. Recording
# only the allocating frame cut 40,000 inputs from 10.9 to 7.8 CPU seconds and 507 to 447 MB; it
# shortens the allocation stacks of a report only. Rerun a finding with the binary alone for full ones.
asan_options() {
  case $1 in
    kubeconfig | kubesim_body) echo "${ASAN_OPTIONS:-malloc_context_size=1}" ;;
    *) echo "${ASAN_OPTIONS:-}" ;;
  esac
}

timeout=${KL_FUZZ_TIMEOUT:-10}

runs_flag() {
  [ -z "${KL_FUZZ_RUNS:-}" ] || echo "-runs=$KL_FUZZ_RUNS"
}

if [ "${KL_FUZZ_NO_BUILD:-0}" != 1 ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G
  cmake --preset fuzz >/dev/null
  nice cmake --build --preset fuzz -- -j2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

findings="$root/build/fuzz/findings"
run_one() {
  local t=$1 bin="$root/build/fuzz/tests/fuzz/fuzz_$1"
  [ -x "$bin" ] || { echo "missing $bin" >"$work/$t.log"; return 0; }
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  local start=$SECONDS
  # Run from the work folder: nothing the target or libFuzzer writes lands in the checkout.
  (cd "$work" && ASAN_OPTIONS=$(asan_options "$t") "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout="$timeout" \
    $(runs_flag) -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" "$work/corpus/$t" "$root/tests/fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1) || true
  echo $((SECONDS - start)) >"$work/$t.seconds"
  if [ -n "$(ls -A "$work/artifacts/$t")" ]; then
    mkdir -p "$findings/$t"
    cp "$work/artifacts/$t"/* "$findings/$t/"
  fi
  if [ -n "${KL_FUZZ_KEEP_CORPUS:-}" ]; then
    mkdir -p "$KL_FUZZ_KEEP_CORPUS/$t"
    cp -r "$work/corpus/$t/." "$KL_FUZZ_KEEP_CORPUS/$t/"
  fi
}

parallel=${KL_FUZZ_PARALLEL:-1}
for t in "${targets[@]}"; do
  echo "fuzzing $t for ${seconds}s: fuzz_$t -max_total_time=$seconds -max_len=$(max_len "$t") -rss_limit_mb=2048 -timeout=$timeout $(runs_flag)" >&2
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

status=0
# A "slow-unit" file is libFuzzer's report of one input that took over ten seconds of wall time; the
# run goes on. It is listed apart: rerun it alone to tell a slow input from a starved fuzzer.
printf '%-18s %8s %14s %10s %8s %6s %8s\n' target seconds executions exec/s crashes slow corpus
for t in "${targets[@]}"; do
  log="$work/$t.log"
  # clang 14's libFuzzer names the count number_of_executed_units; later ones number_of_executed_runs.
  runs=$(grep -Eo 'stat::number_of_executed_(runs|units): *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  took=$(cat "$work/$t.seconds" 2>/dev/null || echo "?")
  crashes=$(find "$work/artifacts/$t" -type f ! -name 'slow-unit-*' 2>/dev/null | wc -l)
  slow=$(find "$work/artifacts/$t" -type f -name 'slow-unit-*' 2>/dev/null | wc -l)
  corpus=$(find "$work/corpus/$t" -type f 2>/dev/null | wc -l)
  printf '%-18s %8s %14s %10s %8s %6s %8s\n' "$t" "$took" "${runs:-?}" "${rate:-?}" "$crashes" "$slow" "$corpus"
  if [ "$crashes" != 0 ] || [ -z "$runs" ]; then
    status=1
    echo "---- $t: last lines of its log" >&2
    grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error|Test unit written|#0 |#1 |#2 |#3 |#4 |#5 |#6 ' "$log" | head -40 >&2 || tail -20 "$log" >&2
  fi
done
[ $status = 0 ] || echo "findings (if any) copied to $findings" >&2
exit $status
