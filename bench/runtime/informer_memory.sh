#!/usr/bin/env bash
# Resident memory of an informer holding N Deployments from kubesim, per object shape (keys,
# metadata, fields, whole): before, at the peak of the initial list (read in pages of 500), and once
# synced. Use a release build. Usage: bench/runtime/informer_memory.sh <build-dir> [count]
#   e.g. cmake --build --preset release --target kubesim runtime_informer_memory &&
#        bench/runtime/informer_memory.sh build/release 10000
set -euo pipefail
build=${1:?build directory}
count=${2:-10000}
work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null || true; wait $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT

# Seed: N Deployments with a realistic pod template over 20 namespaces.
python3 - "$work/seed.yaml" "$count" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(20):
        f.write(f"---\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: bench-{i}\n")
    for i in range(n):
        f.write(f"""---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: app-{i}
  namespace: bench-{i % 20}
  labels: {{app: app-{i}, tier: backend, team: storage}}
  annotations: {{deployment.kubernetes.io/revision: "1", description: "benchmark workload number {i}"}}
spec:
  replicas: 2
  selector: {{matchLabels: {{app: app-{i}}}}}
  template:
    metadata:
      labels: {{app: app-{i}, tier: backend}}
    spec:
      containers:
      - name: server
        image: registry.example.com/storage/server:v1.16.{i % 10}
        args: ["--port=8085", "--log-level=info", "--features=EnableCSI,EnableAPIGroupVersions"]
        env:
        - {{name: NAMESPACE, value: bench-{i % 20}}}
        - {{name: GOMAXPROCS, value: "2"}}
        ports: [{{containerPort: 8085, name: metrics}}]
        resources:
          requests: {{cpu: 500m, memory: 128Mi}}
          limits: {{cpu: "1", memory: 512Mi}}
        volumeMounts: [{{name: plugins, mountPath: /plugins}}, {{name: scratch, mountPath: /scratch}}]
      volumes: [{{name: plugins, emptyDir: {{}}}}, {{name: scratch, emptyDir: {{}}}}]
""")
PY

"$build/tools/kubesim/kubesim" --port 0 --data-dir "$work" --seed "$work/seed.yaml" >"$work/kubesim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
[ -s "$work/kubeconfig" ] || { echo "kubesim did not start"; cat "$work/kubesim.log"; exit 1; }

for shape in keys metadata fields whole; do
  "$build/bench/runtime/runtime_informer_memory" "$work/kubeconfig" "$shape" "$count"
done
