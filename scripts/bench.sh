#!/usr/bin/env bash
# Builds Release in build-bench/, runs the benchmarks and prints the table that
# docs/benchmarks.md publishes. Extra arguments go to the benchmark program.
#
# Usage: scripts/bench.sh [--benchmark_filter=...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
dir="$root/build-bench"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTELV_BUILD_TESTS=OFF \
  -DTELV_BUILD_TOOLS=OFF -DTELV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target telv_bench
json="$dir/bench.json"
"$dir/bench/telv_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 "$root/scripts/bench_table.py" "$json"
echo "BENCH OK: table above, raw results in $json"
