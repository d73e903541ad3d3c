#!/usr/bin/env bash
# Builds Release in build-bench-serve/ and measures telvmon serve under load: by default 200
# scrapes a second for 10 s from 8 clients against four simulated chips, beside an idle phase and
# a phase of one scrape a second. Prints the table that the README publishes.
# Usage: scripts/bench-serve.sh [SECONDS] [CLIENTS] [RATE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
dir="$root/build-bench-serve"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTELV_BUILD_TESTS=OFF \
  -DTELV_BUILD_TOOLS=ON -DTELV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target telvmon_bench_serve
"$dir/bench/telvmon_bench_serve" "$@"
