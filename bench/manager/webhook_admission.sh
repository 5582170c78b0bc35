#!/usr/bin/env bash
# Admission requests per second and latency of the real operator in webhook mode (kessaro-lumora
# manager --webhook-port), over TLS with keep-alive, next to nginx answering a fixed body over TLS in
# the same run. The operator reads the operator Namespace and the KessaroService from its caches; the
# service asks for change tracking, so every answer carries a JSON patch.
# Usage: bench/manager/webhook_admission.sh <build-dir> [requests] [concurrency] [rate]
#   rate: requests per second for the latency run (spread over the workers); default 2000.
set -euo pipefail
build=${1:?build directory (a release build gives meaningful figures)}
n=${2:-20000}
c=${3:-16}
rate=${4:-2000}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

cat >"$work/platform.yaml" <<'YAML'
apiVersion: v1
kind: Namespace
metadata:
  name: kessaro-operator
  annotations:
    zentavo-system-service-id: kessaro-lumora
    kessaro-service: kessaro-svc
---
apiVersion: v1
kind: Namespace
metadata:
  name: kessaro-svc
---
apiVersion: operator.kessaro.lumora/v1alpha1
kind: KessaroService
metadata:
  name: default
  namespace: kessaro-svc
spec:
  plugins: []
  guestcbtenabled: true
YAML
"$build/tools/kubesim/kubesim" --data-dir "$work/sim" --seed "$src/deploy/crds/kessaroservices.operator.kessaro.lumora.yaml" \
  --seed "$src/deploy/crds/platform" --seed "$work/platform.yaml" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/sim/kubeconfig" ] && break; sleep 0.1; done

certs="$work/tmp/k8s-webhook-server/serving-certs"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$certs/tls.key" -out "$certs/tls.crt" 2>/dev/null
cp "$certs/tls.key" "$certs/tls.crt" "$work/"

wport=18543
nport=18544
pport=18545
TMPDIR="$work/tmp" KUBECONFIG="$work/sim/kubeconfig" "$build/src/main/kessaro-lumora" manager \
  --kubeconfig "$work/sim/kubeconfig" --webhook-port "$wport" --health-probe-addr "127.0.0.1:$pport" 2>"$work/manager.log" &
mpid=$!
pids+=($mpid)

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    location / { default_type application/json; return 200 '{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true,"patch":"W3sib3AiOiJhZGQiLCJwYXRoIjoiL3NwZWMvYWR2YW5jZWRPcHRpb25zIiwidmFsdWUiOnsiY2hhbmdlQmxvY2tUcmFja2luZyI6dHJ1ZX19XQ==","patchType":"JSONPatch","status":{"metadata":{},"code":200}}}\n'; }
  }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' -e "$work/nginx/error.log" &
pids+=($!)

for _ in $(seq 1 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$pport/readyz" || true)" = 200 ] && break
  sleep 0.1
done
for _ in $(seq 1 100); do curl -sk -o /dev/null "https://127.0.0.1:$nport/" && break; sleep 0.1; done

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

run() {
  echo "== $1 (n=$n c=$c, TLS, keep-alive${3:+, $3})"
  hey -n "$n" -c "$c" ${4:-} -m POST -T application/json -D "$work/review.json" "$2" |
    grep -E 'Requests/sec|Average|50%|99%|\[200\]|Error' || true
}
before=$(sim_requests)
run "operator /cbt-mutate-oxel-vm, as fast as possible" "https://127.0.0.1:$wport/cbt-mutate-oxel-vm"
run "nginx fixed body, as fast as possible" "https://127.0.0.1:$nport/"
per_worker=$((rate / c))
run "operator /cbt-mutate-oxel-vm at ${rate}/s" "https://127.0.0.1:$wport/cbt-mutate-oxel-vm" "${rate} req/s" "-q $per_worker"
run "nginx fixed body at ${rate}/s" "https://127.0.0.1:$nport/" "${rate} req/s" "-q $per_worker"
after=$(sim_requests)
# The second count includes the first count's own request.
echo "== API server requests other than watches during the runs: $((after - before - 1))"
echo "== operator RSS after the runs: $(awk '/VmRSS/{print $2, $3}' /proc/$mpid/status)"
