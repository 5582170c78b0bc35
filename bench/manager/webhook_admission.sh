#!/usr/bin/env bash
# Admission requests per second and latency of the real operator in webhook mode (kessaro-lumora
# manager --webhook-port), over TLS with keep-alive, next to nginx answering a fixed AdmissionReview
# over TLS in the same run. The operator reads the operator Namespace and the KessaroService from its
# caches; the service asks for change tracking, so every answer carries a JSON patch.
# Flat out with wrk, then at a fixed rate with hey (p50/p99).
# Usage: bench/manager/webhook_admission.sh <build-dir> [seconds] [connections] [rate]
#   rate: requests per second for the latency run (spread over the connections); default 2000.
set -euo pipefail
build=${1:?build directory (a release build gives meaningful figures)}
secs=${2:-5}
c=${3:-16}
rate=${4:-2000}
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/bench/lib/common.sh"
bench_init

bench_operator_namespaces >"$work/platform.yaml"
cat >>"$work/platform.yaml" <<'YAML'
apiVersion: operator.kessaro.lumora/v1alpha1
kind: KessaroService
metadata:
  name: default
  namespace: kessaro-svc
spec:
  plugins: []
  guestcbtenabled: true
YAML
bench_start_kubesim "$build" "$work/sim" "$work/sim.log" --seed "$src/deploy/crds/kessaroservices.operator.kessaro.lumora.yaml" \
  --seed "$src/deploy/crds/platform" --seed "$work/platform.yaml"

certs="$work/tmp/k8s-webhook-server/serving-certs"
mkdir -p "$certs"
bench_self_signed "$certs"

wport=18543
nport=18544
pport=18545
TMPDIR="$work/tmp" KUBECONFIG="$work/sim/kubeconfig" "$build/src/main/kessaro-lumora" manager \
  --kubeconfig "$work/sim/kubeconfig" --webhook-port "$wport" --health-probe-addr "127.0.0.1:$pport" 2>"$work/manager.log" &
mpid=$!
bench_track $mpid

bench_start_nginx "$work/nginx" "$nport" "$certs/tls.crt" "$certs/tls.key" \
  '{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true,"patch":"W3sib3AiOiJhZGQiLCJwYXRoIjoiL3NwZWMvYWR2YW5jZWRPcHRpb25zIiwidmFsdWUiOnsiY2hhbmdlQmxvY2tUcmFja2luZyI6dHJ1ZX19XQ==","patchType":"JSONPatch","status":{"metadata":{},"code":200}}}'

ready() { bench_ready "$pport"; }
bench_wait_for 300 ready || { echo "the operator did not become ready"; tail -5 "$work/manager.log"; exit 1; }

cat >"$work/review.json" <<'JSON'
{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u-1","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},"resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},"name":"vm","namespace":"kessaro-svc","operation":"CREATE","object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm","namespace":"kessaro-svc","labels":{"infra.corvel.lumora/cluster-name":"guest-1"}},"spec":{"className":"small","imageName":"ubuntu-22.04","powerState":"poweredOn","storageClass":"gold","networkInterfaces":[{"networkType":"overlay"}]}}}}
JSON
# The answer must carry the patch (the service asks), or the figures measure the wrong path.
curl -sk -H 'Content-Type: application/json' --data-binary @"$work/review.json" \
  "https://127.0.0.1:$wport/cbt-mutate-oxel-vm" | grep -q '"patchType":"JSONPatch"' ||
  { echo "the operator did not answer with a patch"; tail -5 "$work/manager.log"; exit 1; }

# Requests the simulator served, watches aside.
sim_requests() {
  kubectl --kubeconfig "$work/sim/kubeconfig" get --raw /kubesim/admin/requests |
    python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r.get("verb") != "watch"))'
}

hook="https://127.0.0.1:$wport/cbt-mutate-oxel-vm"
fixed="https://127.0.0.1:$nport/"
before=$(sim_requests)
bench_flat_out "operator /cbt-mutate-oxel-vm, flat out" "$hook" "$work/review.json" "$secs" "$c"
bench_result webhook_rps "$bench_rps"
bench_flat_out "nginx fixed body, flat out" "$fixed" "$work/review.json" "$secs" "$c"
bench_result nginx_rps "$bench_rps"
bench_at_rate "operator /cbt-mutate-oxel-vm at ${rate}/s" "$hook" "$work/review.json" "$secs" "$c" "$rate"
bench_result webhook_p99_ms "$bench_p99_ms"
bench_result webhook_rate_rps "$bench_rps"
bench_at_rate "nginx fixed body at ${rate}/s" "$fixed" "$work/review.json" "$secs" "$c" "$rate"
bench_result nginx_p99_ms "$bench_p99_ms"
after=$(sim_requests)
# The second count includes the first count's own request.
echo "== API server requests other than watches during the runs: $((after - before - 1))"
bench_result webhook_api_requests $((after - before - 1))
echo "== operator RSS after the runs: $(bench_status_kib $mpid VmRSS) kB"
