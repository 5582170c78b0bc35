#!/usr/bin/env bash
# Whole-process load test of the standalone kubesim: seeds 10,000 ConfigMaps, then drives GET and
# LIST with hey over keep-alive plain HTTP on loopback for a few seconds each.
# Usage: bench/kubesim/hey_get.sh path/to/kubesim [seconds]
set -euo pipefail
bin=${1:?usage: hey_get.sh path/to/kubesim [seconds]}
secs=${2:-5}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

{
  echo "apiVersion: v1"; echo "kind: Namespace"; echo "metadata: {name: bench}"
  for i in $(seq 0 9999); do
    echo "---"
    echo "apiVersion: v1"; echo "kind: ConfigMap"
    echo "metadata: {name: cm-$i, namespace: bench, labels: {shard: \"$((i % 100))\"}}"
    echo "data: {key: value-$i}"
  done
} > "$dir/seed.yaml"

"$bin" --port 0 --http-port 0 --data-dir "$dir/data" --seed "$dir/seed.yaml" 2> "$dir/log" &
pid=$!
for _ in $(seq 300); do [ -f "$dir/data/kubeconfig" ] && break; sleep 0.1; done
[ -f "$dir/data/kubeconfig" ] || { cat "$dir/log"; exit 1; }
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$dir/log")
token=$(awk '/token:/ {print $2}' "$dir/data/kubeconfig")
echo "kubesim RSS with 10,000 objects: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
for target in "/api/v1/namespaces/bench/configmaps/cm-42" "/api/v1/namespaces/bench/configmaps?labelSelector=shard%3D7"; do
  echo "== GET $target"
  hey -z "${secs}s" -c 8 -H "Authorization: Bearer $token" "$url$target" | grep -E 'Requests/sec|Average|99%|\[200\]|\[[45][0-9][0-9]\]'
done
