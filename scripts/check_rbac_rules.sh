#!/usr/bin/env bash
# Shows that every rule of deploy/'s RBAC is needed: runs the demo's whole lifecycle (scripts/demo.sh)
# once per rule, with that one rule taken out, and reports the rules without which it still succeeds.
# The demo fails a step when the operator is refused anything, so a rule that is needed shows up as a
# failed step. Not part of CI: one demo run per rule.
#   scripts/check_rbac_rules.sh [build dir (default build/asan)] [runs at a time (default 2)]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="$(cd "${1:-build/asan}" && pwd)"
parallel="${2:-2}"
sim="$build_dir/tools/kubesim/kubesim"
work="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" KUBECACHEDIR="$work/kube-cache"
mkdir -p "$HOME"

# The rules as kubectl applies them, read back from a throwaway simulator.
"$sim" --port 0 --data-dir "$work/sim" --seed deploy/crds/platform --seed deploy/demo >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do [ -s "$work/sim/kubeconfig" ] && break; sleep 0.1; done
k() { kubectl --kubeconfig "$work/sim/kubeconfig" "$@"; }
k apply -k deploy/ >/dev/null
roles=(clusterrole/kessaro-lumora-operator clusterrole/kessaro-lumora-webhook role/kessaro-lumora-operator)
targets=()
declare -A rule_text
for role in "${roles[@]}"; do
  i=0
  while IFS= read -r rule; do
    [ -n "$rule" ] || continue
    targets+=("$role/$i")
    rule_text["$role/$i"]="$rule"
    i=$((i + 1))
  done < <(k get "$role" -n svc-kessaro-lumora -o 'jsonpath={range .rules[*]}{@}{"\n"}{end}')
done
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""

run() { # run <target or "none"> <log>
  if [ "$1" = none ]; then
    KL_DEMO_SKIP_BUILD=1 KL_DEMO_BUILD_DIR="$build_dir" bash scripts/demo.sh >"$2" 2>&1
  else
    KL_DEMO_SKIP_BUILD=1 KL_DEMO_BUILD_DIR="$build_dir" KL_DEMO_WAIT="${KL_RULES_WAIT:-20}" \
      KL_DEMO_REMOVE_RULE="$1" bash scripts/demo.sh >"$2" 2>&1
  fi
}

echo "Baseline: the demo with every rule in place"
run none "$work/baseline.log" || { cat "$work/baseline.log"; echo "the demo fails with every rule in place" >&2; exit 1; }
echo "  passes; now ${#targets[@]} runs, each without one rule ($parallel at a time)"

for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  log="$work/$(echo "$t" | tr / _).log"
  (run "$t" "$log" && echo pass >"$log.result" || echo fail >"$log.result") &
done
wait

unneeded=0
for t in "${targets[@]}"; do
  log="$work/$(echo "$t" | tr / _).log"
  if [ "$(cat "$log.result")" = fail ]; then
    printf 'needed      %-45s %s\n' "$t" "${rule_text[$t]}"
    printf '            fails at: %s\n' "$(grep -m1 'FAILED:' "$log" | sed 's/\x1b\[[0-9;]*m//g')"
  else
    unneeded=$((unneeded + 1))
    printf 'NOT NEEDED  %-45s %s\n' "$t" "${rule_text[$t]}"
  fi
done
echo "${#targets[@]} rules, $unneeded not needed by the demo's lifecycle"
