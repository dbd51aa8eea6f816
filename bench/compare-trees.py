#!/usr/bin/env python3
"""Sets the cost tables of two Release builds side by side, for a before/after comparison.

    bench/compare-trees.py BEFORE_BUILD AFTER_BUILD [--rounds N] [--reps N]

Each build dir holds the cost benchmarks (bench/cost-tables.sh builds them). The two trees' binaries
run in alternating order, round after round, in the same time window, so the machine's load
weighs on both alike; each run makes its own medians over --reps repetitions against its raw
reference, and this script prints, per row, the median of those runs with their spread (min - max)
for the library's system calls per unit, its elapsed-time ratio and its CPU ratio to the reference
(reference / library: above 1 the library is faster or cheaper), and the posted-message rates.
The idle table is run once per tree.
"""
import argparse
import re
import statistics
import subprocess
import sys

COST = [
    ("bench_connect", None),
    ("bench_roundtrip", "Tavrel|Epoll|Blocking"),
    ("bench_stream", "Plain"),
]
DISPATCH = ["Posted(Reference|Dispatch)/", "Posted(Reference|DispatchPolled)/"]


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout


def cost_rows(text):
    """unit -> (calls, speed ratio, CPU ratio of the thread) from a cost table."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 6 or not re.match(r"^[0-9.]+$", cells[3]):
            continue
        cpu = cells[4].split("/")[0].strip()
        calls = cells[5].split("/")[0].strip()
        rows[cells[0]] = (float(calls), float(cells[3]), float(cpu))
    return rows


def dispatch_rates(text):
    """variant -> (ratio, variant per second, reference per second)."""
    rates = {}
    pattern = r"^ratio (\S+)\s+/ (\S+)\s+= ([0-9.]+)\s+\(([0-9]+) vs ([0-9]+) per second\)"
    for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines():
        m = re.match(pattern, line)
        if m:
            rates[m.group(1)] = (float(m.group(3)), float(m.group(4)), float(m.group(5)))
    return rates


def spread(values):
    if not values:
        return "n/a"
    med = statistics.median(values)
    return f"{med:.3g} ({min(values):.3g} - {max(values):.3g})"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--reps", type=int, default=3)
    args = p.parse_args()
    trees = {"before": args.before, "after": args.after}
    cost = {t: {} for t in trees}   # tree -> unit -> [(calls, speed, cpu)]
    posted = {t: {} for t in trees}  # tree -> variant -> [(ratio, rate, ref)]
    order = []
    for r in range(args.rounds):
        names = ["before", "after"] if r % 2 == 0 else ["after", "before"]
        for bench, filt in COST:
            for t in names:
                cmd = [f"{trees[t]}/bench/{bench}", f"--benchmark_repetitions={args.reps}"]
                if filt:
                    cmd.append(f"--benchmark_filter={filt}")
                for unit, v in cost_rows(run(cmd)).items():
                    if unit not in order:
                        order.append(unit)
                    cost[t].setdefault(unit, []).append(v)
        for filt in DISPATCH:
            for t in names:
                out = run([f"{trees[t]}/bench/bench_dispatch",
                           f"--benchmark_repetitions={args.reps}",
                           f"--benchmark_filter={filt}",
                           "--benchmark_enable_random_interleaving=true",
                           "--benchmark_color=false"])
                for variant, v in dispatch_rates(out).items():
                    posted[t].setdefault(variant, []).append(v)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

    print(f"{args.rounds} rounds, {args.reps} repetitions per run; medians of the runs (min - max)")
    print()
    print("| unit | system calls before | after | speed ratio before | after "
          "| CPU ratio before | after |")
    print("|---|---|---|---|---|---|---|")
    for unit in order:
        cells = [unit]
        for i in range(3):
            for t in trees:
                cells.append(spread([v[i] for v in cost[t].get(unit, [])]))
        print("| " + " | ".join([cells[0], cells[1], cells[2], cells[3], cells[4], cells[5],
                                 cells[6]]) + " |")
    print()
    print("| posted messages | before M/s (mutex deque M/s) | ratio | after M/s (deque) | ratio |")
    print("|---|---|---|---|---|")
    variants = sorted(set(posted["before"]) | set(posted["after"]))
    for variant in variants:
        cells = [variant]
        for t in trees:
            vals = posted[t].get(variant, [])
            rate = spread([v[1] / 1e6 for v in vals])
            ref = spread([v[2] / 1e6 for v in vals])
            cells += [f"{rate} ({ref})", spread([v[0] for v in vals])]
        print("| " + " | ".join(cells) + " |")
    for t in trees:
        out = run([f"{trees[t]}/bench/bench_idle"])
        print()
        print(f"Idle, {t}:")
        print("\n".join(line for line in out.splitlines() if line.startswith("|")))


if __name__ == "__main__":
    main()
