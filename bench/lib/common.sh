# Shared by the whole-process benchmark scripts (source it): a work directory removed on exit, the
# processes started here stopped on exit, Ctrl-C or TERM, waits, memory readings and the results file.
#   source "$(dirname "$0")/../lib/common.sh"; bench_init
# Results: `bench_result key value` appends "key value" to $BENCH_RESULTS when it is set (run_all.sh
# reads them into its table).

bench_init() {
  work=$(mktemp -d)
  bench_pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_pids=()
  [ -n "${work:-}" ] && rm -rf "$work"
}

# Remembers a background process for clean-up: some_command & bench_track $!
bench_track() { bench_pids+=("$1"); }

# Forgets a tracked process that has ended.
bench_untrack() {
  local kept=() p
  for p in "${bench_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}

# Stops one tracked process and waits for it.
bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  bench_untrack "$1"
}

# bench_wait_for <tenths of a second> <command...>: true once the command succeeds.
bench_wait_for() {
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A KiB figure of /proc/<pid>/status: bench_status_kib <pid> VmRSS|VmHWM
bench_status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# CPU time (user + system) a process has used so far, in microseconds.
bench_cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{printf "%d\n", ($14 + $15) * 1000000 / hz}' "/proc/$1/stat"; }

bench_result() {
  if [ -n "${BENCH_RESULTS:-}" ]; then echo "$1 $2" >>"$BENCH_RESULTS"; fi
}

# Where the servers under load and the load generator run. On a machine with 6 cores or more the
# servers (the operator, nginx) get the first BENCH_SERVER_CORES cores (2 unless set), nginx one
# worker for each, and wrk and hey the other cores with up to 4 threads: a load generator that shares
# the servers' cores, or a single wrk thread, becomes the limit before the server does, and a server
# that may spread over every core would be measured against an nginx held to one. On a smaller
# machine (or with BENCH_SHARED=1) all of them share every core, with one nginx worker and one wrk
# thread, which take less from the server than more would. Sets bench_server_on and bench_client_on
# (command prefixes: taskset, or nothing), bench_nginx_workers and bench_wrk_threads.
bench_split_cores() {
  local n server
  n=$(nproc)
  server=${BENCH_SERVER_CORES:-2}
  if [ "${BENCH_SHARED:-0}" != 1 ] && [ "$n" -ge $((server + 4)) ]; then
    bench_server_on=(taskset -c "0-$((server - 1))")
    bench_client_on=(taskset -c "$server-$((n - 1))")
    bench_nginx_workers=$server
    bench_wrk_threads=4
    echo "== servers on cores 0-$((server - 1)), load generators on cores $server-$((n - 1))"
  else
    bench_server_on=()
    bench_client_on=()
    bench_nginx_workers=1
    bench_wrk_threads=1
    echo "== servers and load generators share the machine's $n cores"
  fi
}
bench_server_on=()
bench_client_on=()

# The CPU time of nginx's workers so far (bench_cpu_us summed), for its cost per request.
bench_nginx_cpu_us() {
  local total=0 p
  for p in $(pgrep -P "$(cat "$1/nginx.pid")"); do total=$((total + $(bench_cpu_us "$p"))); done
  echo "$total"
}

# A self-signed P-256 certificate for 127.0.0.1: bench_self_signed <dir> writes tls.crt and tls.key.
bench_self_signed() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1/tls.key" -out "$1/tls.crt" 2>/dev/null
}

# nginx answering every request with a fixed JSON body over TLS with keep-alive, bench_nginx_workers
# workers (one unless bench_split_cores said otherwise) on the servers' cores, in the background
# (tracked): bench_start_nginx <dir> <port> <cert> <key> <body>. Waits until it answers.
bench_start_nginx() {
  local dir=$1 port=$2 cert=$3 key=$4 body=$5
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGINX
worker_processes ${bench_nginx_workers:-1};
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    location / { default_type application/json; return 200 '$body\n'; }
  }
}
NGINX
  "${bench_server_on[@]}" nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' -e "$dir/error.log" &
  bench_track $!
  bench_wait_for 100 curl -sk -o /dev/null "https://127.0.0.1:$port/"
}

# kubesim in the background (tracked) with a data directory and seed files; waits for its kubeconfig.
# bench_start_kubesim <build> <data-dir> <log> [kubesim options...]
bench_start_kubesim() {
  local build=$1 dir=$2 log=$3
  shift 3
  "$build/tools/kubesim/kubesim" --port 0 --data-dir "$dir" "$@" >"$log" 2>&1 &
  bench_track $!
  bench_sim_pid=$!
  bench_wait_for 1800 test -s "$dir/kubeconfig" || { echo "kubesim did not start"; tail -5 "$log"; return 1; }
}

bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Flat-out keep-alive POST load with wrk (lighter than hey; bench_wrk_threads threads, one unless
# bench_split_cores said otherwise) on the load generators' cores, printing its summary and setting
# bench_rps and bench_p99_ms; fails on a non-2xx answer or socket error.
# bench_flat_out <label> <url> <body-file> <seconds> <connections>
bench_flat_out() {
  local out t=${bench_wrk_threads:-1}
  echo "== $1: wrk -t$t -c$5 -d$4s, TLS keep-alive"
  out=$(BENCH_BODY=$3 "${bench_client_on[@]}" wrk -t"$t" -c"$5" -d"$4s" --latency -s "$bench_lib/post.lua" "$2")
  grep -E 'Requests/sec|requests in|Non-2xx|Socket errors|^ +(50|99)%' <<<"$out" || true
  bench_rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  bench_p99_ms=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : v)}' <<<"$out")
  ! grep -qE 'Non-2xx|Socket errors' <<<"$out"
}

# Keep-alive POST load at a fixed rate with hey (the rate spread over the connections), printing its
# summary and setting bench_rps and bench_p99_ms; fails unless every answer is a 200.
# bench_at_rate <label> <url> <body-file> <seconds> <connections> <requests per second>
bench_at_rate() {
  local out
  echo "== $1: hey -z $4s -c $5 at $6 requests/s, TLS keep-alive"
  out=$("${bench_client_on[@]}" hey -z "$4s" -c "$5" -q $(($6 / $5)) -m POST -T application/json -D "$3" "$2")
  grep -E 'Requests/sec|Average|50% in|99% in|^\s+\[[0-9]+\]|Error' <<<"$out" || true
  bench_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  bench_p99_ms=$(awk '$1 == "99%" {print $3 * 1000}' <<<"$out")
  ! grep -q 'Error distribution' <<<"$out" && ! grep -E '^\s+\[[0-9]+\]' <<<"$out" | grep -qv '\[200\]'
}

# The operator Namespace (annotated as the platform marks it, naming the service namespace) and the
# service Namespace, as seed YAML on standard output; callers append their own objects.
bench_operator_namespaces() {
  cat <<'YAML'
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
YAML
}

# bench_ready <port>: whether the probe server on that loopback port answers /readyz with 200.
bench_ready() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/readyz" || true)" = 200 ]
}

# The operator in webhook mode (tracked, on the servers' cores when bench_split_cores set them) against
# kubesim seeded with the operator Namespace and a KessaroService asking for change tracking, serving
# certificate in $work/tmp: once it is ready and
# answers $work/review.json (a VirtualMachine creation) with a patch. Sets bench_operator_pid.
# bench_start_webhook_operator <build> <source dir> <webhook port> <probe port>
bench_start_webhook_operator() {
  local build=$1 src=$2 wport=$3 pport=$4 certs="$work/tmp/k8s-webhook-server/serving-certs"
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

  mkdir -p "$certs"
  bench_self_signed "$certs"

  TMPDIR="$work/tmp" KUBECONFIG="$work/sim/kubeconfig" "${bench_server_on[@]}" "$build/src/main/kessaro-lumora" manager \
    --kubeconfig "$work/sim/kubeconfig" --webhook-port "$wport" --health-probe-addr "127.0.0.1:$pport" 2>"$work/manager.log" &
  bench_track $!
  bench_operator_pid=$!

  bench_wait_for 300 bench_ready "$pport" || { echo "the operator did not become ready"; tail -5 "$work/manager.log"; return 1; }

  cat >"$work/review.json" <<'JSON'
{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u-1","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},"resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},"name":"vm","namespace":"kessaro-svc","operation":"CREATE","object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm","namespace":"kessaro-svc","labels":{"infra.corvel.lumora/cluster-name":"guest-1"}},"spec":{"className":"small","imageName":"ubuntu-22.04","powerState":"poweredOn","storageClass":"gold","networkInterfaces":[{"networkType":"overlay"}]}}}}
JSON
  # The answer must carry the patch (the service asks), or the figures measure the wrong path.
  curl -sk -H 'Content-Type: application/json' --data-binary @"$work/review.json" \
    "https://127.0.0.1:$wport/cbt-mutate-oxel-vm" | grep -q '"patchType":"JSONPatch"' ||
    { echo "the operator did not answer with a patch"; tail -5 "$work/manager.log"; return 1; }
}
