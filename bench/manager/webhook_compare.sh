#!/usr/bin/env bash
# Two builds of the operator in webhook mode side by side, and nginx answering a fixed AdmissionReview,
# loaded in turn (interleaved, so that a machine that speeds up or slows down affects all three alike):
# admissions/s flat out with wrk and each server's CPU time per request. Cores are split between the
# servers and wrk as in webhook_admission.sh (bench_split_cores). For telling whether a change
# to the admission path or the server made it cheaper, on a machine whose speed moves from run to run.
# Usage: bench/manager/webhook_compare.sh <build-dir> <kessaro-lumora before> <kessaro-lumora after> [rounds] [seconds]
#   build-dir: where kubesim comes from (a release build).
set -euo pipefail
build=${1:?build directory}
before=${2:?the executable before}
after=${3:?the executable after}
rounds=${4:-2}
secs=${5:-5}
src=$(cd "$(dirname "$0")/../.." && pwd)
build_abs=$(cd "$build" && pwd)
source "$src/bench/lib/common.sh"
bench_init
bench_split_cores

# A build directory whose executable is the one given (kubesim and the rest are the build's).
stage() {
  local dir=$1 exe=$2
  mkdir -p "$dir/src/main"
  for entry in "$build_abs"/*; do
    [ "$(basename "$entry")" = src ] || ln -s "$entry" "$dir/"
  done
  cp "$exe" "$dir/src/main/kessaro-lumora"
}

declare -A pid url
port=18743
root=$work
trap 'work=$root; bench_cleanup' EXIT
for v in before after; do
  stage "$root/$v-build" "$(eval echo "\$$v")"
  work=$root/$v
  mkdir -p "$work"
  bench_start_webhook_operator "$root/$v-build" "$src" "$port" $((port + 1)) || exit 1
  pid[$v]=$bench_operator_pid
  url[$v]="https://127.0.0.1:$port/cbt-mutate-oxel-vm"
  port=$((port + 10))
done
work=$root
certs="$root/before/tmp/k8s-webhook-server/serving-certs"
bench_start_nginx "$root/nginx" "$port" "$certs/tls.crt" "$certs/tls.key" \
  '{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true}}'
url[nginx]="https://127.0.0.1:$port/"

for round in $(seq "$rounds"); do
  for v in before after nginx; do
    cpu() { if [ "$v" = nginx ]; then bench_nginx_cpu_us "$root/nginx"; else bench_cpu_us "${pid[$v]}"; fi; }
    c0=$(cpu)
    out=$(BENCH_BODY=$root/before/review.json "${bench_client_on[@]}" wrk -t"$bench_wrk_threads" -c16 -d"${secs}s" \
      -s "$src/bench/lib/post.lua" "${url[$v]}")
    c1=$(cpu)
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    printf '== round %s %-6s %10s/s  %6s us CPU per request\n' "$round" "$v" "$rps" \
      "$(awk -v d=$((c1 - c0)) -v n="$n" 'BEGIN {printf "%.1f", d / n}')"
  done
done
