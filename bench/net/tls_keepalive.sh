#!/bin/sh
# Keep-alive TLS load on the shared HTTP server and on nginx serving the same tiny body, at 1,000 and
# 2,000 connections (loopback only). Prints wrk's summary (requests/s, socket errors, non-2xx).
#   bench/net/tls_keepalive.sh <build-dir> [seconds]
set -eu
build=${1:?build directory (release preset: build/release)}
secs=${2:-10}
work=$(mktemp -d)
trap 'kill $srv $ngx 2>/dev/null || true; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 2>/dev/null
"$build/bench/net/net_bench_server" "$work/cert.pem" "$work/key.pem" 18443 &
srv=$!
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 10000; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:18444 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { return 200 "ok\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
ngx=$!
sleep 1
for c in 1000 2000; do
  for target in server:18443 nginx:18444; do
    name=${target%%:*}
    port=${target##*:}
    echo "== $name, $c connections, ${secs}s: wrk -t2 -c$c -d${secs}s https://127.0.0.1:$port/"
    wrk -t2 -c"$c" -d"${secs}s" "https://127.0.0.1:$port/" | grep -E 'Requests/sec|Socket errors|Non-2xx|requests in'
  done
done
