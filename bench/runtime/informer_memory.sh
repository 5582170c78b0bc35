#!/usr/bin/env bash
# Resident memory of an informer holding N Deployments from kubesim, per object shape (keys,
# metadata, fields, whole): before, at the peak of the initial list (read in pages of 500), and once
# synced. Use a release build. Usage: bench/runtime/informer_memory.sh <build-dir> [count...]
#   e.g. cmake --build --preset release --target kubesim runtime_informer_memory &&
#        bench/runtime/informer_memory.sh build/release 1000 10000 50000
set -euo pipefail
build=${1:?build directory}
shift
counts=("${@:-10000}")
source "$(dirname "$0")/../lib/common.sh"
bench_init

for count in "${counts[@]}"; do
  # N Deployments with a realistic pod template over 20 namespaces.
  python3 "$(dirname "$0")/../lib/seed.py" deployments "$count" >"$work/seed.yaml"
  rm -rf "$work/sim"
  bench_start_kubesim "$build" "$work/sim" "$work/kubesim.log" --seed "$work/seed.yaml"
  for shape in keys metadata fields whole; do
    line=$("$build/bench/runtime/runtime_informer_memory" "$work/sim/kubeconfig" "$shape" "$count")
    echo "$line"
    for key in synced_kib per_object_bytes hwm_kib; do
      bench_result "informer_${shape}_${count}_${key}" "$(sed -n "s/.*\b$key=\([0-9]*\).*/\1/p" <<<"$line")"
    done
  done
  bench_stop "$bench_sim_pid"
done
