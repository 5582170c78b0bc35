#!/usr/bin/env bash
# Every performance goal side by side: runs the whole-process benchmarks after a release build and
# prints one table (figure, reference measured in the same run, ratio, goal, met or not), then the
# informer memory per object shape at 1k, 10k and 50k Deployments. Loopback only; each step is
# bounded in time; Ctrl-C stops everything started here. 4 to 6 minutes on 2 cores.
#   cmake --preset release && cmake --build --preset release --target kessaro-lumora kubesim \
#     runtime_informer_memory kubesim_bench controllers_install_bench lookup_cbt_propagation service_e2e_test
#   bench/run_all.sh build/release
# Needs wrk, hey, hyperfine, nginx and kubectl on the PATH.
set -euo pipefail
build=$(cd "${1:?release build directory, e.g. build/release}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
source "$bench/lib/common.sh"
bench_init
export BENCH_RESULTS="$work/results"
: >"$BENCH_RESULTS"

for tool in wrk hey hyperfine nginx kubectl bc python3; do
  command -v $tool >/dev/null || { echo "missing tool: $tool"; exit 1; }
done
for bin in src/main/kessaro-lumora tools/kubesim/kubesim bench/runtime/runtime_informer_memory \
  bench/kubesim/kubesim_bench bench/controllers/controllers_install_bench bench/lookup/lookup_cbt_propagation \
  tests/e2e/service_e2e_test; do
  [ -x "$build/$bin" ] || { echo "missing $build/$bin: build it (see the head of $0)"; exit 1; }
done

# step <seconds> <name> <function>: runs one of the functions below in a child shell with a time limit
# (timeout stops the whole process group); a failure is reported and the table shows its rows as not
# measured.
step() {
  local limit=$1 name=$2 p rc=0
  shift 2
  echo
  echo "######## $name (limit ${limit}s)"
  timeout -k 5 "$limit" bash -c "set -euo pipefail; $*" &
  p=$!
  bench_track $p
  wait $p || rc=$?
  bench_untrack $p
  [ $rc = 0 ] || echo "######## $name failed or timed out (exit $rc)"
}

controller_memory() { "$bench/manager/controller_memory.sh" "$build" 10000 1000 10000 3; }
webhook() { "$bench/manager/webhook_admission.sh" "$build" 5 16 2000; }
version() {
  hyperfine -N --warmup 5 --runs 40 --export-json "$work/version.json" \
    "$build/src/main/kessaro-lumora version" "kubectl version --client"
  python3 - "$work/version.json" >>"$BENCH_RESULTS" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("version_ms", r[0]["mean"] * 1000)
print("kubectl_version_ms", r[1]["mean"] * 1000)
PY
}
kubesim_authz() {
  "$build/bench/kubesim/kubesim_bench" --benchmark_filter='AsUser' --benchmark_out="$work/kubesim.json" \
    --benchmark_out_format=json
  python3 - "$work/kubesim.json" >>"$BENCH_RESULTS" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    # BM_GetAsUser/authorization:1/min_time:2.000/real_time/threads:4
    parts = b["name"].split("/")
    verb = "get" if parts[0] == "BM_GetAsUser" else "update"
    authz = "on" if "authorization:1" in parts else "off"
    threads = [p for p in parts if p.startswith("threads:")][0][8:]
    print(f"kubesim_{verb}_{authz}_t{threads}_rps", b["items_per_second"])
PY
}
install() {
  "$build/bench/controllers/controllers_install_bench" --benchmark_out="$work/install.json" --benchmark_out_format=json
  python3 - "$work/install.json" >>"$BENCH_RESULTS" <<'PY'
import json, sys
b = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
print("install_completed_ms", sum(x["real_time"] for x in b) / len(b))
PY
}
propagation() {
  local line
  line=$("$build/bench/lookup/lookup_cbt_propagation" 1000)
  echo "$line"
  for key in seconds bound_seconds; do
    bench_result "cbt_$key" "$(sed -n "s/.*\b$key=\([0-9.]*\).*/\1/p" <<<"$line")"
  done
}
# The operator's requests over the whole lifecycle, counted by kubesim, against the minimum the
# reconciler's algorithm allows (the reasoning heads tests/e2e/service_e2e_test.cc).
requests() {
  local line
  line=$("$build/tests/e2e/service_e2e_test" --gtest_filter='*InstallConfigureUninstall*' | grep 'operator requests:')
  echo "$line"
  bench_result operator_requests "$(sed -n 's/.*total \([0-9]*\) (minimum.*/\1/p' <<<"$line")"
  bench_result minimum_requests "$(sed -n 's/.*(minimum \([0-9]*\)).*/\1/p' <<<"$line")"
}
informers() { "$bench/runtime/informer_memory.sh" "$build" 1000 10000 50000; }
export build bench work
export -f bench_result controller_memory webhook version kubesim_authz install propagation requests informers

started=$(date +%s)
step 300 "controller-mode memory, reduced against whole-object caches" controller_memory
step 120 "webhook admissions against nginx" webhook
step 120 "start-up: kessaro-lumora version against kubectl version --client" version
step 180 "kubesim get/update with authorization on and off" kubesim_authz
step 120 "install returning to phase Completed" install
step 120 "change tracking propagated to 1,000 guest VirtualMachines" propagation
step 120 "API requests of the whole lifecycle" requests
step 420 "informer memory per shape at 1k, 10k and 50k Deployments" informers
echo
echo "######## all steps done in $(($(date +%s) - started))s on $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$bench/lib/table.py" "$BENCH_RESULTS"
