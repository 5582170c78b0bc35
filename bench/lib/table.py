#!/usr/bin/env python3
"""Prints the goals table of bench/run_all.sh from its results file ("key value" lines)."""
import sys

r = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 2:
        try:
            r[parts[0]] = float(parts[1])
        except ValueError:
            pass

rows = []  # (what, figure, reference, ratio, goal, met)


def row(what, goal, keys, compute):
    """compute(values) -> (figure, reference, ratio, met); rows whose figures are missing say so."""
    if all(k in r for k in keys):
        rows.append((what, *compute([r[k] for k in keys])[:3], goal, compute([r[k] for k in keys])[3]))
    else:
        rows.append((what, "not measured (step failed)", "", "", goal, "no"))


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


row("controller-mode RSS after sync: 10k Deployments, 1k Clusters + LumoraClusters, 10k VMs",
    "<= 25 MiB and <= 0.25x", ["controller_reduced_rss_kib", "controller_whole_rss_kib"],
    lambda v: (mib(v[0]), mib(v[1]) + " (whole-object caches)", f"{v[0] / v[1]:.2f}x",
               v[0] <= 25 * 1024 and v[0] / v[1] <= 0.25))
row("peak RSS during that initial sync (VmHWM)", "<= 1.5x", ["controller_reduced_hwm_kib", "controller_reduced_rss_kib"],
    lambda v: (mib(v[0]), mib(v[1]) + " (settled)", f"{v[0] / v[1]:.2f}x", v[0] / v[1] <= 1.5))
row("webhook admissions/s, TLS keep-alive, real CBTWebhook (wrk, 16 conns)", ">= 0.8x", ["webhook_rps", "nginx_rps"],
    lambda v: (f"{v[0]:.0f}/s", f"{v[1]:.0f}/s (nginx fixed body)", f"{v[0] / v[1]:.2f}x", v[0] / v[1] >= 0.8))
row("webhook CPU time per admission, flat out (nginx: per fixed answer)", "information", ["webhook_cpu_us", "nginx_cpu_us"],
    lambda v: (f"{v[0]:.1f} us", f"{v[1]:.1f} us (nginx)", f"{v[1] / v[0]:.2f}x", "-"))
row("the same HTTPS server alone, answering nginx's fixed body (no admission work)", "information",
    ["bare_server_rps", "nginx_rps"],
    lambda v: (f"{v[0]:.0f}/s", f"{v[1]:.0f}/s (nginx fixed body)", f"{v[0] / v[1]:.2f}x", "-"))
row("CPU time per answer: that server alone, and the admission work on top of it", "information",
    ["bare_server_cpu_us", "webhook_cpu_us"],
    lambda v: (f"{v[0]:.1f} us", f"{v[1] - v[0]:.1f} us (admission work)", "-", "-"))
row("webhook admissions/s with 500 more Namespaces in the cluster", ">= 0.9x", ["webhook_rps_many_namespaces", "webhook_rps"],
    lambda v: (f"{v[0]:.0f}/s", f"{v[1]:.0f}/s (without them)", f"{v[0] / v[1]:.2f}x", v[0] / v[1] >= 0.9))
row("webhook p99 at 2,000 requests/s (hey, 16 conns)", "<= 2 ms", ["webhook_p99_ms", "nginx_p99_ms"],
    lambda v: (f"{v[0]:.2f} ms", f"{v[1]:.2f} ms (nginx)", f"{v[0] / v[1]:.2f}x", v[0] <= 2.0))
row("`kessaro-lumora version` wall time (hyperfine)", "<= 0.2x", ["version_ms", "kubectl_version_ms"],
    lambda v: (f"{v[0]:.1f} ms", f"{v[1]:.1f} ms (kubectl version --client)", f"{v[0] / v[1]:.2f}x", v[0] / v[1] <= 0.2))
row("API requests install -> Completed -> configure -> uninstall (counted by kubesim)", "<= 1.1x",
    ["operator_requests", "minimum_requests"],
    lambda v: (f"{v[0]:.0f}", f"{v[1]:.0f} (minimum, tests/e2e/service_e2e_test.cc)", f"{v[0] / v[1]:.2f}x",
               v[0] / v[1] <= 1.1))
row("change tracking on for 1,000 guest VMs at 20 req/s, burst 50", "<= 1.05x", ["cbt_seconds", "cbt_bound_seconds"],
    lambda v: (f"{v[0]:.1f} s", f"{v[1]:.1f} s (bound)", f"{v[0] / v[1]:.3f}x", v[0] / v[1] <= 1.05))
row("install returning -> phase Completed (mean of 5)", "<= 1 s", ["install_completed_ms"],
    lambda v: (f"{v[0]:.0f} ms", "-", "-", v[0] <= 1000))
for verb in ("get", "update"):
    for t in ("1", "4"):
        row(f"kubesim {verb}/s as a bound user, authorization on ({t} thread{'s' if t != '1' else ''})", ">= 0.8x",
            [f"kubesim_{verb}_on_t{t}_rps", f"kubesim_{verb}_off_t{t}_rps"],
            lambda v: (f"{v[0]:.0f}/s", f"{v[1]:.0f}/s (authorization off)", f"{v[0] / v[1]:.2f}x", v[0] / v[1] >= 0.8))


def markdown(header, table):
    widths = [max(len(str(x[i])) for x in [header] + table) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for t in table:
        print(line(t))


print()
markdown(("What", "Figure", "Reference (same run)", "Ratio", "Goal", "Met"),
         [(a, b, c, d, e, f if isinstance(f, str) else ("yes" if f else "NO")) for a, b, c, d, e, f in rows])

# Memory growth per cache shape: RSS of one informer process once synced, and the cost per object
# between the counts (linear growth: the two slopes agree).
print()
counts = [1000, 10000, 50000]
growth = []
for shape in ("keys", "fields", "metadata", "whole"):
    rss = [r.get(f"informer_{shape}_{n}_synced_kib") for n in counts]
    cells = [shape] + [mib(x) if x is not None else "-" for x in rss]
    for a, b in ((0, 1), (1, 2)):
        if rss[a] is not None and rss[b] is not None:
            cells.append(f"{(rss[b] - rss[a]) * 1024 / (counts[b] - counts[a]):.0f} B")
        else:
            cells.append("-")
    growth.append(cells)
markdown(("Informer shape (Deployments)", "RSS 1k", "RSS 10k", "RSS 50k", "per object 1k->10k", "per object 10k->50k"),
         growth)
