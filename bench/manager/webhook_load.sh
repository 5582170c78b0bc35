#!/usr/bin/env bash
# The real operator in webhook mode under load and slow clients, over TLS on loopback:
#  1. admissions at many concurrent connections (hey), counting every answer that is not a 200;
#  2. an honest client's request (new connection, curl) while clients hold connections open without
#     ever finishing (TCP only, or TLS with half a header): the slowest of its requests;
#  3. the operator's RSS after 1,000 requests and after 100,000.
# Usage: bench/manager/webhook_load.sh <build-dir> [requests] [connections] [slow clients] [memory requests]
#   defaults: 10000 500 300 100000. Every step is bounded in count; the slow clients exit by themselves.
set -euo pipefail
build=${1:?build directory (a release build gives meaningful figures)}
n=${2:-10000}
c=${3:-500}
slow=${4:-300}
memn=${5:-100000}
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/bench/lib/common.sh"
bench_init

wport=18553
pport=18555
bench_start_webhook_operator "$build" "$src" "$wport" "$pport" || exit 1
mpid=$bench_operator_pid
hook="https://127.0.0.1:$wport/cbt-mutate-oxel-vm"

# hey's summary of <requests> POSTs at <connections>; prints the status lines and error lines and
# sets bad to the count of answers that were not 200 plus errors.
load() {
  local out
  out=$(hey -n "$1" -c "$2" -t 20 -m POST -T application/json -D "$work/review.json" "$hook")
  grep -E 'Requests/sec|99% in|^\s+\[[0-9]+\]|Error|^\s+\[[0-9]+\]\s' <<<"$out" || true
  local ok total
  ok=$(awk '$1 == "[200]" {print $2}' <<<"$out")
  total=$1
  bad=$((total - ${ok:-0}))
}

echo "== $n admissions at $c concurrent TLS connections (hey)"
load "$n" "$c"
echo "== answers other than 200 (errors included): $bad"
bench_result webhook_load_errors "$bad"

# The honest client: a fresh TLS connection and one admission, timed by curl.
honest() {
  curl -sk -o /dev/null -w '%{time_total}\n' --max-time 30 -H 'Content-Type: application/json' \
    --data-binary @"$work/review.json" "$hook"
}
for mode in tcp tls; do
  held=$(mktemp -p "$work")
  python3 "$src/bench/lib/slow_clients.py" "$wport" "$slow" 8 "$mode" >"$held" &
  bench_track $!
  sp=$!
  bench_wait_for 200 test -s "$held" || true
  worst=0
  for _ in 1 2 3 4 5; do
    t=$(honest)
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN {print (b > a ? b : a)}')
  done
  echo "== $(cat "$held") slow clients ($mode, never finishing): slowest of 5 honest requests $worst s"
  bench_result "webhook_slow_${mode}_s" "$worst"
  bench_stop "$sp"
done

echo "== RSS after 1,000 and after $memn requests (16 connections)"
load 1000 16 >/dev/null
r1=$(bench_status_kib $mpid VmRSS)
load $((memn - 1000)) 16 >/dev/null
r2=$(bench_status_kib $mpid VmRSS)
echo "== RSS: $r1 kB after 1,000, $r2 kB after $memn ($(awk -v a="$r1" -v b="$r2" 'BEGIN {printf "%+.1f%%", (b - a) * 100 / a}'))"
bench_result webhook_rss_1k_kib "$r1"
bench_result webhook_rss_end_kib "$r2"
