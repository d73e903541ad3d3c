#!/usr/bin/env bash
# Builds Release in build-bench-serve/ and measures telvmon serve against four simulated chips on
# a bus of 0.4 ms and of 20 ms a transfer: the bus transfers a second idle and under 200 scrapes
# a second from 8 clients, with every chip answering, with one chip silent and with one timing
# out, and the scrapes' p50/p99 latency. 10 s a phase by default. Prints the table that the
# README publishes.
# Usage: scripts/bench-serve.sh [SECONDS] [CLIENTS] [RATE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
dir="$root/build-bench-serve"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTELV_BUILD_TESTS=OFF \
  -DTELV_BUILD_TOOLS=ON -DTELV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target telvmon_bench_serve
"$dir/bench/telvmon_bench_serve" "$@"
