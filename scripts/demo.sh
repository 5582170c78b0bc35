#!/usr/bin/env bash
# The demo: builds the release binaries, starts the API server simulator seeded with a Corvel
# platform (deploy/demo) and the KessaroService CRD (deploy/crds), asks for an installation with
# the administrator's CLI, then shows what it stored. The credential Secret's data is never shown.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# KL_DEMO_BUILD_DIR=<dir> KL_DEMO_SKIP_BUILD=1 reuse binaries already built elsewhere.
build_dir="${KL_DEMO_BUILD_DIR:-$root/build/release}"
if [ -z "${KL_DEMO_SKIP_BUILD:-}" ]; then
  bash scripts/setup.sh
  cmake --preset release
  cmake --build --preset release --target kessaro-lumora kubesim
fi

bin="$build_dir/src/main/kessaro-lumora"
sim="$build_dir/tools/kubesim/kubesim"
work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/sim"
"$sim" --port 0 --data-dir "$work/sim" --seed deploy/crds --seed deploy/demo >"$work/kubesim.log" 2>&1 &
sim_pid=$!

# Wait (at most 30 s) for the simulator to write its kubeconfig.
kubeconfig="$work/sim/kubeconfig"
for _ in $(seq 1 300); do
  [ -s "$kubeconfig" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "kubesim exited early:" >&2
    cat "$work/kubesim.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$kubeconfig" ] || { echo "kubesim did not become ready" >&2; exit 1; }

# A sample object-store credential file (placeholder values).
creds="$work/credentials-object-store"
cat >"$creds" <<'CREDS'
[default]
aws_access_key_id = minio-demo
aws_secret_access_key = minio-demo-secret
CREDS

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step kessaro-lumora install --provider aws --bucket demo-backups --secret-file "$creds" \
  --backup-location-config region=minio,s3ForcePathStyle=true,s3Url=http://minio.kessaro.svc:9000 \
  --snapshot-location-config region=minio --enable-cbt-in-guests
"$bin" install --kubeconfig "$kubeconfig" --provider aws --bucket demo-backups --secret-file "$creds" \
  --backup-location-config region=minio,s3ForcePathStyle=true,s3Url=http://minio.kessaro.svc:9000 \
  --snapshot-location-config region=minio --enable-cbt-in-guests

if command -v kubectl >/dev/null; then
  step kubectl get kessaroservices -A -o yaml
  kubectl --kubeconfig "$kubeconfig" get kessaroservices -A -o yaml
  step kubectl get secret kessaro-lumora-operator-object-store-secret -n svc-kessaro-lumora "(metadata only)"
  kubectl --kubeconfig "$kubeconfig" get secret kessaro-lumora-operator-object-store-secret -n svc-kessaro-lumora \
    -o go-template='name: {{.metadata.name}}{{"\n"}}namespace: {{.metadata.namespace}}{{"\n"}}labels: {{.metadata.labels}}{{"\n"}}type: {{.type}}{{"\n"}}data keys:{{range $k, $v := .data}} {{$k}}{{end}}{{"\n"}}'
else
  echo "kubectl not found: skipping the listing of the stored objects" >&2
fi

step kessaro-lumora install --provider aws --bucket demo-backups --no-secret "(a second request is refused)"
"$bin" install --kubeconfig "$kubeconfig" --provider aws --bucket demo-backups --no-secret || true

step kessaro-lumora upgrade --version v1.15.2_zentavo.1
"$bin" upgrade --kubeconfig "$kubeconfig" --version v1.15.2_zentavo.1
step kessaro-lumora uninstall
"$bin" uninstall --kubeconfig "$kubeconfig"
