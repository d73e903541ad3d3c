#!/usr/bin/env bash
# Builds Release in build-bench-serve/ and measures telvmon serve against four simulated chips on
# a bus of 0.4 ms and of 20 ms a transfer: the bus transfers a second idle and under 200 scrapes
# a second from 8 clients (who accept gzip, as Prometheus does), with every chip answering, with
# one chip silent and with one timing out, and the scrapes' p50/p99 latency. 10 s a phase by
# default. Then the Release telvmon serve as a process under the hostile crowd of
# tests/telvmon/serve/http_load.sh: scrapes beside 500 idle + 500 slow connections, and the
# eviction cases (2,100 idle kept-alive connections from one peer, then from nine). Prints the
# tables that the README publishes.
# Usage: scripts/bench-serve.sh [SECONDS] [CLIENTS] [RATE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
dir="$root/build-bench-serve"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTELV_BUILD_TESTS=ON \
  -DTELV_BUILD_TOOLS=ON -DTELV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target telvmon_bench_serve telvmon telvmon_http_load
"$dir/bench/telvmon_bench_serve" "$@"
echo
bash "$root/tests/telvmon/serve/http_load.sh" "$dir/tools/telvmon/telvmon" \
  "$dir/tests/telvmon/telvmon_http_load"
