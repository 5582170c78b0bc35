#!/usr/bin/env bash
# Admission requests per second and latency of the webhook server over TLS with keep-alive (a trivial
# handler), next to nginx answering a fixed body over TLS on the same machine as the reference.
# Usage: bench/runtime/webhook_throughput.sh <build-dir> [seconds] [connections]
set -euo pipefail
build=${1:?build directory}
secs=${2:-5}
c=${3:-16}
source "$(dirname "$0")/../lib/common.sh"
bench_init

bench_self_signed "$work"
cat >"$work/review.json" <<'JSON'
{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u-1","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},"resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},"name":"vm","namespace":"ns","operation":"CREATE","object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm","namespace":"ns"},"spec":{"className":"small","imageName":"ubuntu"}}}}
JSON

wport=18443
nport=18444
"$build/bench/runtime/runtime_webhook_bench_server" "$work" "$wport" &
bench_track $!
bench_start_nginx "$work/nginx" "$nport" "$work/tls.crt" "$work/tls.key" \
  '{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true,"status":{"metadata":{},"code":200}}}'
bench_wait_for 100 curl -sk -o /dev/null "https://127.0.0.1:$wport/"

bench_flat_out "webhook server /mutate" "https://127.0.0.1:$wport/mutate" "$work/review.json" "$secs" "$c"
bench_flat_out "nginx fixed body" "https://127.0.0.1:$nport/" "$work/review.json" "$secs" "$c"
