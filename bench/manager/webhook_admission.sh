#!/usr/bin/env bash
# Admission requests per second and latency of the real operator in webhook mode (kessaro-lumora
# manager --webhook-port), over TLS with keep-alive, next to nginx answering a fixed AdmissionReview
# over TLS in the same run. The operator reads the operator Namespace and the KessaroService from its
# caches; the service asks for change tracking, so every answer carries a JSON patch.
# Flat out with wrk, the operator and nginx in turn for a few rounds (their medians, and the operator's
# CPU time per admission), then at a fixed rate with hey (p50/p99), then flat out again once the cluster
# holds many more Namespaces (the operator Namespace is one of them: an admission must not cost a pass
# over them all). The rounds alternate because nginx's own speed moves from minute to minute on a
# shared machine (one worker and wrk share its cores): one run of each can land on either side of it.
# On 6 cores or more the operator and nginx (one worker per core) run on the same two cores and the
# load generators on the others (bench_split_cores in bench/lib/common.sh): the same cores for both
# servers, and a load generator that is not the limit. Each server's CPU time per answer is reported
# too, the figure that moves least with the machine. The rounds also load our HTTPS server alone
# (net_bench_server) answering nginx's fixed body, set up as the webhook's server is: the server's
# own cost next to nginx's, so that the operator's CPU time per admission beyond it is the admission
# work itself (decoding the review, the decision, the log line, the patch and the metrics).
# Usage: bench/manager/webhook_admission.sh <build-dir> [seconds] [connections] [rate] [namespaces] [rounds]
#   rate: requests per second for the latency run (spread over the connections); default 2000.
#   namespaces: Namespaces added for the last run; default 500.
#   rounds: flat-out runs of each, alternating; default 3.
set -euo pipefail
build=${1:?build directory (a release build gives meaningful figures)}
secs=${2:-5}
c=${3:-16}
rate=${4:-2000}
namespaces=${5:-500}
rounds=${6:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/bench/lib/common.sh"
bench_init
bench_split_cores

wport=18543
nport=18544
pport=18545
bport=18546
bench_start_webhook_operator "$build" "$src" "$wport" "$pport" || exit 1
mpid=$bench_operator_pid
certs="$work/tmp/k8s-webhook-server/serving-certs"
answer='{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","response":{"uid":"u-1","allowed":true,"patch":"W3sib3AiOiJhZGQiLCJwYXRoIjoiL3NwZWMvYWR2YW5jZWRPcHRpb25zIiwidmFsdWUiOnsiY2hhbmdlQmxvY2tUcmFja2luZyI6dHJ1ZX19XQ==","patchType":"JSONPatch","status":{"metadata":{},"code":200}}}'
bench_start_nginx "$work/nginx" "$nport" "$certs/tls.crt" "$certs/tls.key" "$answer"
echo "$answer" >"$work/answer.json"
"${bench_server_on[@]}" "$build/bench/net/net_bench_server" "$certs/tls.crt" "$certs/tls.key" "$bport" \
  "$work/answer.json" &
bpid=$!
bench_track $bpid
bench_wait_for 100 curl -sk -o /dev/null "https://127.0.0.1:$bport/"

# Requests the simulator served, watches aside.
sim_requests() {
  kubectl --kubeconfig "$work/sim/kubeconfig" get --raw /kubesim/admin/requests |
    python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r.get("verb") != "watch"))'
}

hook="https://127.0.0.1:$wport/cbt-mutate-oxel-vm"
fixed="https://127.0.0.1:$nport/"
bare="https://127.0.0.1:$bport/"
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
before=$(sim_requests)
added() { awk -v a="$1" -v r="$2" -v s="$secs" 'BEGIN {printf "%d", a + r * s}'; }
# One flat-out run of a server in this round: adds its rate to <server>_rates, and its CPU time and
# answers to <server>_cpu_us and <server>_answers.
# load_server <server> <label> <url> <command printing the server's CPU time so far...>
load_server() {
  local -n rates=$1_rates cpu=$1_cpu_us count=$1_answers
  local label=$2 url=$3 c0 c1
  shift 3
  c0=$("$@")
  bench_flat_out "round $round: $label, flat out" "$url" "$work/review.json" "$secs" "$c"
  c1=$("$@")
  rates="$rates $bench_rps"
  cpu=$((cpu + c1 - c0))
  count=$(added "$count" "$bench_rps")
}
for server in hook nginx bare; do
  declare "${server}_rates=" "${server}_cpu_us=0" "${server}_answers=0"
done
for round in $(seq "$rounds"); do
  load_server hook "operator /cbt-mutate-oxel-vm" "$hook" bench_cpu_us "$mpid"
  load_server nginx "nginx fixed body" "$fixed" bench_nginx_cpu_us "$work/nginx"
  load_server bare "our HTTPS server alone, fixed body" "$bare" bench_cpu_us "$bpid"
done
echo "== medians of $rounds rounds: operator $(median <<<"$hook_rates")/s, nginx $(median <<<"$nginx_rates")/s"
bench_result webhook_rps "$(median <<<"$hook_rates")"
bench_result nginx_rps "$(median <<<"$nginx_rates")"
# Less sensitive to other load on the machine than the rate: each server's own CPU time per answer.
cpu_per=$(awk -v us="$hook_cpu_us" -v n="$hook_answers" 'BEGIN {printf "%.1f", us / n}')
nginx_cpu_per=$(awk -v us="$nginx_cpu_us" -v n="$nginx_answers" 'BEGIN {printf "%.1f", us / n}')
bare_cpu_per=$(awk -v us="$bare_cpu_us" -v n="$bare_answers" 'BEGIN {printf "%.1f", us / n}')
echo "== CPU time per answer, flat out: operator $cpu_per us, nginx $nginx_cpu_per us, our server alone $bare_cpu_per us"
echo "== our server alone: $(median <<<"$bare_rates")/s (median); the admission work: $(awk -v a="$cpu_per" -v b="$bare_cpu_per" 'BEGIN {printf "%.1f", a - b}') us per answer"
bench_result webhook_cpu_us "$cpu_per"
bench_result nginx_cpu_us "$nginx_cpu_per"
bench_result bare_server_rps "$(median <<<"$bare_rates")"
bench_result bare_server_cpu_us "$bare_cpu_per"
# At a fixed rate the CPU time per answer is mostly waking up for it: what a server that is not busy
# costs.
per_answer() { awk -v us="$1" -v r="$2" -v s="$secs" 'BEGIN {printf "%.1f", us / (r * s)}'; }
cpu0=$(bench_cpu_us $mpid)
bench_at_rate "operator /cbt-mutate-oxel-vm at ${rate}/s" "$hook" "$work/review.json" "$secs" "$c" "$rate"
cpu1=$(bench_cpu_us $mpid)
bench_result webhook_p99_ms "$bench_p99_ms"
bench_result webhook_rate_rps "$bench_rps"
rate_cpu=$(per_answer $((cpu1 - cpu0)) "$bench_rps")
cpu0=$(bench_nginx_cpu_us "$work/nginx")
bench_at_rate "nginx fixed body at ${rate}/s" "$fixed" "$work/review.json" "$secs" "$c" "$rate"
cpu1=$(bench_nginx_cpu_us "$work/nginx")
bench_result nginx_p99_ms "$bench_p99_ms"
echo "== CPU time per answer at ${rate}/s: operator $rate_cpu us, nginx $(per_answer $((cpu1 - cpu0)) "$bench_rps") us"
after=$(sim_requests)
# The second count includes the first count's own request.
echo "== API server requests other than watches during the runs: $((after - before - 1))"
bench_result webhook_api_requests $((after - before - 1))
python3 "$src/bench/lib/seed.py" namespaces "$namespaces" >"$work/namespaces.yaml"
if [ "$namespaces" -gt 0 ]; then
  kubectl --kubeconfig "$work/sim/kubeconfig" apply -f "$work/namespaces.yaml" >/dev/null
  # A moment for the operator's Namespace watch to take them in.
  sleep 2
fi
many_rates=""
for round in $(seq "$rounds"); do
  bench_flat_out "round $round: operator /cbt-mutate-oxel-vm with $namespaces more Namespaces, flat out" "$hook" \
    "$work/review.json" "$secs" "$c"
  many_rates="$many_rates $bench_rps"
done
echo "== median of $rounds rounds with $namespaces more Namespaces: $(median <<<"$many_rates")/s"
bench_result webhook_rps_many_namespaces "$(median <<<"$many_rates")"
echo "== operator RSS after the runs: $(bench_status_kib $mpid VmRSS) kB"
