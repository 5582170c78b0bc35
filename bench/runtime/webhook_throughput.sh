#!/usr/bin/env bash
# Admission requests per second and latency of the webhook server over TLS with keep-alive, next to
# nginx answering a fixed body over TLS on the same machine as the reference.
# Usage: bench/runtime/webhook_throughput.sh <build-dir> [requests] [concurrency]
set -euo pipefail
build=${1:?build directory}
n=${2:-20000}
c=${3:-16}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
cat >"$work/review.json" <<'JSON'
{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u-1","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},"resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},"name":"vm","namespace":"ns","operation":"CREATE","object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm","namespace":"ns"},"spec":{"className":"small","imageName":"ubuntu"}}}}
JSON

wport=18443
nport=18444
"$build/bench/runtime/runtime_webhook_bench_server" "$work" "$wport" &
pids+=($!)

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
    location / { default_type application/json; return 200 '{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true,"status":{"metadata":{},"code":200}}}\n'; }
  }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' -e "$work/nginx/error.log" &
pids+=($!)

for port in $wport $nport; do
  for _ in $(seq 1 100); do curl -sk -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.1; done
done

run() {
  echo "== $1 (n=$n c=$c, TLS, keep-alive)"
  hey -n "$n" -c "$c" -m POST -T application/json -D "$work/review.json" "$2" |
    grep -E 'Requests/sec|Average|50%|99%|\[200\]|Error' || true
}
run "webhook server /mutate" "https://127.0.0.1:$wport/mutate"
run "nginx fixed body" "https://127.0.0.1:$nport/"
