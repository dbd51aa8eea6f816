#!/usr/bin/env bash
# Builds the benchmarks in Release and prints the cost tables: time, CPU and system calls per unit
# of work beside the raw references, for comparing one tree with another on the same machine.
#
#   bench/cost-tables.sh [build dir, default build-release] [repetitions, default 9] [flags...]
#
# Further flags go to every cost benchmark (e.g. --unpinned).
#
# Every table's figures are medians over interleaved repetitions with their spread; the full
# output of each binary is kept in the build dir as cost-<name>.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
reps=${2:-9}
shift $(($# < 2 ? $# : 2))
jobs=${JOBS:-4}
cost="bench_connect bench_tls_handshake bench_stream bench_roundtrip"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_CLIENT=OFF \
  -DTAVREL_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $cost bench_idle bench_dispatch >/dev/null
echo "tree: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo ' (modified)')," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
for b in $cost; do
  "$dir/bench/$b" --benchmark_repetitions="$reps" --benchmark_color=false "$@" \
    >"$dir/cost-$b.txt" 2>&1
  sed -n '/: medians over the repetitions/,$p' "$dir/cost-$b.txt"
done
"$dir/bench/bench_idle" >"$dir/cost-bench_idle.txt" 2>&1
sed -n '/^Idle:/,$p' "$dir/cost-bench_idle.txt"
# Posted messages in processes of their own: a thread that has handed out its queue's descriptor
# stays that kind (see bench_dispatch.cpp).
: >"$dir/cost-bench_dispatch.txt"
for filter in 'PingPong' 'Posted(Reference|Dispatch)/' 'Posted(Reference|DispatchPolled)/'; do
  "$dir/bench/bench_dispatch" --benchmark_repetitions="$reps" --benchmark_filter="$filter" \
    --benchmark_enable_random_interleaving=true --benchmark_color=false \
    >>"$dir/cost-bench_dispatch.txt" 2>&1
done
echo
# Its reporter colours the console whatever the flag says.
sed -n 's/\x1b\[[0-9;]*m//g; /^ratio /p' "$dir/cost-bench_dispatch.txt"
