#!/usr/bin/env bash
# The demo: the whole product at work against two API server simulators, one as the Corvel cluster
# and one as a guest cluster. deploy/ is applied as an administrator would apply it; the operator runs
# in controller mode and in webhook mode as deploy/'s service accounts (the simulator enforces their
# RBAC), the webhook with a serving certificate and a client CA made for this run. Then: install and
# wait for "Completed", the engine installed into a labelled guest cluster, changed-block tracking
# switched on and a new virtual machine mutated on creation, uninstall and the object released.
# Everything started here is stopped at the end, on Ctrl-C and when a step fails; a failing step
# prints the operator's last log lines.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# KL_DEMO_BUILD_DIR=<dir> KL_DEMO_SKIP_BUILD=1 reuse binaries already built elsewhere; KL_DEMO_KEEP=1
# keeps the run's directory (logs, kubeconfigs, certificates).
build_dir="${KL_DEMO_BUILD_DIR:-$root/build/release}"
if [ -z "${KL_DEMO_SKIP_BUILD:-}" ]; then
  bash scripts/setup.sh
  cmake --preset release
  cmake --build --preset release --target kessaro-lumora kubesim
fi
command -v kubectl >/dev/null || { echo "the demo drives the clusters with kubectl, which is not installed" >&2; exit 1; }

bin="$build_dir/src/main/kessaro-lumora"
sim="$build_dir/tools/kubesim/kubesim"
ns=svc-kessaro-lumora   # the operator namespace (deploy/kustomization.yaml, deploy/demo/platform.yaml)
svc_ns=kessaro          # the service namespace, where the KessaroService lives
work="$(mktemp -d)"
export HOME="$work/home" KUBECACHEDIR="$work/kube-cache"  # kubectl's caches stay inside the run
mkdir -p "$HOME"

# ---- Processes: started in the background, stopped at the end, on Ctrl-C and on failure ----
names=()
pids=()
start() { # start <name> <log file> <command...>
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  names+=("$name")
  pids+=("$!")
}
cleanup() {
  local code=$? i
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  # A process that has not stopped 10 s after TERM is killed.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local t
    for ((t = 0; t < 50; t++)); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  ((${#pids[@]})) && echo "Stopped: ${names[*]}."
  if [ -n "${KL_DEMO_KEEP:-}" ]; then echo "Kept $work (logs of every process)."; else rm -rf "$work"; fi
  exit "$code"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted." >&2; exit 130' INT TERM

n=0
step() { n=$((n + 1)); printf '\n\033[1m[%d] %s\033[0m\n' "$n" "$*"; }
# show <command...>: prints the command as a user would type it, then its indented output.
show() {
  local shown
  case "$1" in
    corvel) shown="kubectl ${*:2}" ;;
    guest) shown="kubectl --kubeconfig <guest cluster> ${*:2}" ;;
    "$bin") shown="kessaro-lumora ${*:2}" ;;
    *) shown="$*" ;;
  esac
  printf '  $ %s\n' "${shown//$work/<tmp>}"
  "$@" 2>&1 | sed 's/^/    /'
}
fail() {
  printf '\033[1;31mFAILED: %s\033[0m\n' "$*" >&2
  local log
  for log in controller webhook; do
    if [ -s "$work/$log.log" ]; then
      echo "--- last lines of the operator's $log log ---" >&2
      tail -n 25 "$work/$log.log" >&2
    fi
  done
  exit 1
}
# wait_for <what> <seconds> <command...>: polls the command until it succeeds.
wait_for() {
  local what=$1 seconds=${KL_DEMO_WAIT:-$2} deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what (not within ${seconds}s)"
    local i
    for i in "${!pids[@]}"; do
      kill -0 "${pids[i]}" 2>/dev/null || fail "$what: ${names[i]} exited"
    done
    sleep 0.2
  done
}
# prints <text> <command...>: the command's output is exactly the text (for wait_for, which runs it anew
# on each try).
prints() {
  local want=$1
  shift
  [ "$("$@" 2>/dev/null)" = "$want" ]
}
prints_something() { [ -n "$("$@" 2>/dev/null)" ]; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

corvel() { kubectl --kubeconfig "$work/corvel/kubeconfig" "$@"; }
guest() { kubectl --kubeconfig "$work/guest/kubeconfig" "$@"; }

# ---- Certificates: the webhook's serving certificate and the API server's client certificate ----
certs="$work/certs"
mkdir -p "$certs"
make_ca() { # make_ca <name> <common name>
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=$2" \
    -keyout "$certs/$1.key" -out "$certs/$1.crt" 2>/dev/null
}
make_cert() { # make_cert <name> <ca> <common name> <extensions>
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$3" \
    -keyout "$certs/$1.key" -out "$certs/$1.csr" 2>/dev/null
  printf '%b' "$4" >"$certs/$1.ext"
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/$2.crt" -CAkey "$certs/$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 1 -extfile "$certs/$1.ext" -out "$certs/$1.crt" 2>/dev/null
}

step "Two clusters: the Corvel cluster (RBAC on) and a guest cluster, each an API server simulator"
make_ca serving-ca kessaro-lumora-webhook-ca
make_cert serving serving-ca kessaro-lumora-webhook.$ns.svc \
  "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kessaro-lumora-webhook.$ns.svc\nextendedKeyUsage=serverAuth\n"
make_ca client-ca apiserver-webhook-client-ca
make_cert apiserver-client client-ca apiserver-webhook-client "extendedKeyUsage=clientAuth\n"
start corvel-cluster "$work/corvel.log" "$sim" --port 0 --data-dir "$work/corvel" \
  --seed deploy/crds/platform --seed deploy/demo \
  --webhook-client-cert "$certs/apiserver-client.crt" --webhook-client-key "$certs/apiserver-client.key"
start guest-cluster "$work/guest.log" "$sim" --port 0 --data-dir "$work/guest"
wait_for "the Corvel cluster starts" 30 test -s "$work/corvel/kubeconfig"
wait_for "the guest cluster starts" 30 test -s "$work/guest/kubeconfig"
echo "  Corvel cluster: $(sed -n 's/^ *server: //p' "$work/corvel/kubeconfig"); guest cluster: $(sed -n 's/^ *server: //p' "$work/guest/kubeconfig")"

step "The administrator applies deploy/: CRD, service accounts, RBAC, Deployments, webhook registration"
show corvel apply -k deploy/ || fail "kubectl apply -k deploy/"
# KL_DEMO_REMOVE_RULE=<kind>/<name>/<index> takes one rule out of deploy/'s RBAC (scripts/check_rbac_rules.sh).
if [ -n "${KL_DEMO_REMOVE_RULE:-}" ]; then
  IFS=/ read -r rule_kind rule_name rule_index <<<"$KL_DEMO_REMOVE_RULE"
  corvel patch "$rule_kind" "$rule_name" -n "$ns" --type=json -p "[{\"op\":\"remove\",\"path\":\"/rules/$rule_index\"}]" \
    >/dev/null || fail "removing rule $rule_index of $rule_kind/$rule_name"
  echo "  without rule $rule_index of $rule_kind/$rule_name"
fi
# The platform reports that its API server authenticates to webhooks: the webhook will require the
# client certificate the simulator presents.
corvel apply -f - >/dev/null <<'YAML' || fail "creating the capability report"
apiVersion: capabilities.corvel.lumora/v1alpha1
kind: Capabilities
metadata: {name: corvel-capabilities}
spec: {}
YAML
corvel patch capabilities corvel-capabilities --subresource=status --type=merge \
  -p '{"status":{"corvel":{"supports_apiserver_to_webhook_authentication":{"activated":true}}}}' >/dev/null ||
  fail "reporting the webhook authentication capability"

step "The operator starts in controller mode and in webhook mode, each as its service account"
sa_kubeconfig() { # sa_kubeconfig <account> <file>: a kubeconfig with a token of the account
  local token
  token="$(corvel create token "$1" -n "$ns" --duration=2h)" || fail "a token for $1"
  cp "$work/corvel/kubeconfig" "$2"
  kubectl --kubeconfig "$2" config set-credentials "$1" --token="$token" >/dev/null
  kubectl --kubeconfig "$2" config set-context kubesim --user="$1" --namespace="$ns" >/dev/null
}
sa_kubeconfig kessaro-lumora-operator "$work/operator.kubeconfig"
sa_kubeconfig kessaro-lumora-webhook "$work/webhook.kubeconfig"
# The webhook server reads <TMPDIR>/k8s-webhook-server/serving-certs, as the Deployment mounts it.
serving="$work/webhook-tmp/k8s-webhook-server/serving-certs"
mkdir -p "$serving/client-ca"
cp "$certs/serving.crt" "$serving/tls.crt"
cp "$certs/serving.key" "$serving/tls.key"
cp "$certs/client-ca.crt" "$serving/client-ca/ca.crt"
controller_health=$(free_port)
webhook_health=$(free_port)
webhook_port=$(free_port)
# KUBECONFIG too: the engine installer's client loads its connection the default way.
start controller "$work/controller.log" env KUBECONFIG="$work/operator.kubeconfig" TMPDIR="$work" \
  "$bin" manager --kubeconfig "$work/operator.kubeconfig" --enable-leader-election \
  --health-probe-addr "127.0.0.1:$controller_health"
start webhook "$work/webhook.log" env KUBECONFIG="$work/webhook.kubeconfig" TMPDIR="$work/webhook-tmp" \
  "$bin" manager --kubeconfig "$work/webhook.kubeconfig" --webhook-port "$webhook_port" \
  --health-probe-addr "127.0.0.1:$webhook_health"
wait_for "the controller-mode operator becomes ready" 60 curl -sf "http://127.0.0.1:$controller_health/readyz"
wait_for "the controller-mode operator takes the leader Lease" 60 \
  prints_something corvel get lease kessaro-lumora-operator-leader -n "$ns" -o 'jsonpath={.spec.holderIdentity}'
wait_for "the webhook-mode operator becomes ready" 60 curl -sf "http://127.0.0.1:$webhook_health/readyz"
echo "  controller mode: leader Lease held by $(corvel get lease kessaro-lumora-operator-leader -n "$ns" -o 'jsonpath={.spec.holderIdentity}')"
echo "  webhook mode: https://127.0.0.1:$webhook_port/cbt-mutate-oxel-vm, client certificate CN=apiserver-webhook-client required"
# The registration from deploy/ names the in-cluster Service; here the webhook listens on loopback.
ca_bundle="$(base64 -w0 "$certs/serving-ca.crt")"
corvel patch mutatingwebhookconfiguration kessaro-lumora-cbt-webhook --type=json -p "[{\"op\":\"replace\",\"path\":\"/webhooks/0/clientConfig\",\"value\":{\"url\":\"https://127.0.0.1:$webhook_port/cbt-mutate-oxel-vm\",\"caBundle\":\"$ca_bundle\"}}]" \
  >/dev/null || fail "registering the webhook"
echo "  MutatingWebhookConfiguration kessaro-lumora-cbt-webhook now calls it (failure policy Ignore)"

step "kessaro-lumora install, then kubectl wait until the object is Ready (phase \"Completed\")"
creds="$work/credentials-object-store"
printf '[default]\naws_access_key_id = minio-demo\naws_secret_access_key = minio-demo-secret\n' >"$creds"
show "$bin" install --kubeconfig "$work/corvel/kubeconfig" --provider aws --bucket demo-backups --secret-file "$creds" \
  --backup-location-config region=minio,s3ForcePathStyle=true,s3Url=http://minio.kessaro.svc:9000 \
  --snapshot-location-config region=minio || fail "kessaro-lumora install"
# The Ready condition turns True with the phase "Completed".
ready_wait=${KL_DEMO_WAIT:-90}
show corvel wait --for=condition=Ready kessaroservice/default -n "$svc_ns" --timeout="${ready_wait}s" ||
  fail "the installation reaches the phase Completed (not within ${ready_wait}s)"
show corvel get kessaroservices -n "$svc_ns"
show corvel get events -n "$svc_ns" --field-selector involvedObject.name=default --sort-by=.metadata.creationTimestamp \
  -o custom-columns=TYPE:.type,REASON:.reason,MESSAGE:.message
show corvel get deployments,serviceaccounts,secrets -n "$ns" -l component=kessaro

step "A guest cluster labelled to ask for it gets the engine installed into it"
corvel create secret generic tenant-a-kubeconfig -n guests --from-file=value="$work/guest/kubeconfig" >/dev/null ||
  fail "the guest cluster's kubeconfig Secret"
corvel apply -f - >/dev/null <<'YAML' || fail "the guest cluster's objects"
apiVersion: infra.corvel.lumora/v1beta1
kind: LumoraCluster
metadata: {name: tenant-a, namespace: guests}
spec: {}
---
apiVersion: cluster.x-k8s.io/v1beta1
kind: Cluster
metadata: {name: tenant-a, namespace: guests}
spec:
  infrastructureRef: {apiVersion: infra.corvel.lumora/v1beta1, kind: LumoraCluster, name: tenant-a, namespace: guests}
YAML
show corvel label cluster tenant-a -n guests kessaro.lumora/install-in-guest=true
wait_for "the engine is installed in the guest cluster" 90 guest get deployment kessaro -n "$ns"
show guest get deployments -A -l component=kessaro
show corvel get providerserviceaccounts -n guests

step "kessaro-lumora configure --enable-cbt-in-guests: existing guest machines, then a new one on creation"
corvel apply -f - >/dev/null <<'YAML' || fail "a guest virtual machine"
apiVersion: vm.oxel.lumora/v1alpha1
kind: VirtualMachine
metadata:
  name: tenant-a-control-plane-0
  namespace: guests
  labels: {infra.corvel.lumora/cluster-name: tenant-a}
spec: {className: best-effort-small}
YAML
cbt() { corvel get virtualmachine "$1" -n guests -o 'jsonpath={.spec.advancedOptions.changeBlockTracking}'; }
echo "  before: tenant-a-control-plane-0 changeBlockTracking=$(cbt tenant-a-control-plane-0)"
show "$bin" configure --kubeconfig "$work/corvel/kubeconfig" --enable-cbt-in-guests || fail "kessaro-lumora configure"
wait_for "the operator applies the change-tracking request" 60 \
  prints true corvel get kessaroservice default -n "$svc_ns" -o 'jsonpath={.status.guestcbtenabled}'
echo "  existing machine: tenant-a-control-plane-0 changeBlockTracking=$(cbt tenant-a-control-plane-0)"
[ "$(cbt tenant-a-control-plane-0)" = true ] || fail "the existing guest machine did not get change tracking"
# Created after the operator's pass, so only the admission webhook can set the flag.
corvel apply -f - >/dev/null <<'YAML' || fail "a new guest virtual machine"
apiVersion: vm.oxel.lumora/v1alpha1
kind: VirtualMachine
metadata:
  name: tenant-a-worker-0
  namespace: guests
  labels: {infra.corvel.lumora/cluster-name: tenant-a}
spec: {className: best-effort-small}
YAML
echo "  new machine, mutated on creation: tenant-a-worker-0 changeBlockTracking=$(cbt tenant-a-worker-0)"
[ "$(cbt tenant-a-worker-0)" = true ] || fail "the webhook did not turn change tracking on for a new machine"
show corvel get kessaroservices -n "$svc_ns"

step "kessaro-lumora uninstall: the operator removes the engine and releases the object"
show "$bin" uninstall --kubeconfig "$work/corvel/kubeconfig" || fail "kessaro-lumora uninstall"
wait_for "the KessaroService is released" 90 bash -c "! kubectl --kubeconfig '$work/corvel/kubeconfig' get kessaroservice default -n $svc_ns"
echo "  KessaroService $svc_ns/default released (finalizer removed, object gone)"
echo "  engine Deployment: $(corvel get deployment kessaro -n "$ns" -o name 2>/dev/null || echo gone)"
echo "  guest machines: changeBlockTracking=$(cbt tenant-a-control-plane-0)/$(cbt tenant-a-worker-0)"

# Least privilege and enough of it: nothing the operator did was refused.
if grep -il forbidden "$work/controller.log" "$work/webhook.log" >/dev/null; then
  grep -ih forbidden "$work/controller.log" "$work/webhook.log" | head -n 5 >&2
  fail "the operator was refused something by RBAC"
fi

step "Done: stopping the operator and the clusters"
