#!/usr/bin/env bash
# Resident memory of the real operator in controller mode (kessaro-lumora manager, no flags but the
# probe address) over kubesim holding many Deployments, Clusters with their LumoraClusters and
# VirtualMachines: once with the caches as the controllers ask for them (Deployment keys, the Cluster
# fields a pass reads), once with every informer holding whole objects (KL_BENCH_WHOLE_OBJECT_CACHES=1,
# the reference). There is no KessaroService, so the passes queued by the initial sync (one per
# Deployment and per Cluster) end early; both runs do the same work. Each run reads VmRSS a few seconds after /readyz turns 200 (every informer synced)
# and VmHWM, the peak of the initial sync, at the same moment.
# Usage: bench/manager/controller_memory.sh <build-dir> [deployments] [clusters] [vms] [settle-seconds]
set -euo pipefail
build=${1:?build directory (a release build gives meaningful figures)}
deployments=${2:-10000}
clusters=${3:-1000}
vms=${4:-10000}
settle=${5:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/bench/lib/common.sh"
bench_init

bench_operator_namespaces >"$work/platform.yaml"
cat >>"$work/platform.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata:
  name: kessaro-lumora-plugin-config
  namespace: kessaro-operator
data:
  config_namespace: kessaro-svc
YAML
python3 "$src/bench/lib/seed.py" deployments "$deployments" clusters "$clusters" vms "$vms" >"$work/seed.yaml"
started=$(date +%s.%N)
bench_start_kubesim "$build" "$work/sim" "$work/sim.log" --seed "$src/deploy/crds/kessaroservices.operator.kessaro.lumora.yaml" \
  --seed "$src/deploy/crds/platform" --seed "$work/platform.yaml" --seed "$work/seed.yaml"
printf '== kubesim seeded with %d Deployments, %d Clusters and LumoraClusters, %d VirtualMachines in %.1fs\n' \
  "$deployments" "$clusters" "$vms" "$(echo "$(date +%s.%N) - $started" | bc)"

pport=18546
ready() { bench_ready "$pport"; }
for mode in reduced whole; do
  whole=0
  [ $mode = whole ] && whole=1
  started=$(date +%s.%N)
  KL_BENCH_WHOLE_OBJECT_CACHES=$whole KUBECONFIG="$work/sim/kubeconfig" "$build/src/main/kessaro-lumora" manager \
    --kubeconfig "$work/sim/kubeconfig" --health-probe-addr "127.0.0.1:$pport" 2>"$work/manager-$mode.log" &
  mpid=$!
  bench_track $mpid
  bench_wait_for 1200 ready || { echo "the operator did not become ready"; tail -5 "$work/manager-$mode.log"; exit 1; }
  synced=$(echo "$(date +%s.%N) - $started" | bc)
  sleep "$settle"
  rss=$(bench_status_kib $mpid VmRSS)
  hwm=$(bench_status_kib $mpid VmHWM)
  printf '== %-7s caches: synced in %.1fs, VmRSS %d KiB (%.1f MiB) %ds later, VmHWM %d KiB (%.2fx)\n' \
    "$mode" "$synced" "$rss" "$(echo "$rss / 1024" | bc -l)" "$settle" "$hwm" "$(echo "$hwm / $rss" | bc -l)"
  bench_result "controller_${mode}_rss_kib" "$rss"
  bench_result "controller_${mode}_hwm_kib" "$hwm"
  bench_stop $mpid
done
