#!/usr/bin/env bash
# Builds telvmon and runs it. With no arguments it shows the four built-in simulated chips:
# on a terminal it redraws every 2 s until Ctrl-C; piped (or in CI) it prints three readings,
# 2 s apart, and exits. Any arguments are passed to telvmon instead, for example
#   scripts/run-monitor.sh --simulate --json --once
#   scripts/run-monitor.sh --simulate --chip 0x2e set in-max 4 13.5
# Exits with telvmon's status (0 success, 1 device or chip errors, 2 usage errors), or 1 when
# installing or building fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Progress goes to stderr, so that what telvmon prints on stdout stays clean for a pipe.
echo "run-monitor: checking the build tools (scripts/deps.sh)" >&2
bash scripts/deps.sh >&2 || { echo "run-monitor: installing the build tools failed" >&2; exit 1; }
[ -x build-monitor/tools/telvmon/telvmon ] ||
  echo "run-monitor: building telvmon in build-monitor/ (the first build takes a few minutes)" >&2
{
  cmake -S . -B build-monitor -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTELV_BUILD_TESTS=OFF -DTELV_BUILD_BENCH=OFF >/dev/null &&
    cmake --build build-monitor -j"$(nproc 2>/dev/null || echo 2)" --target telvmon |
    grep --line-buffered -E '^\[ *[0-9]+%\]' >&2
  [ "${PIPESTATUS[0]}" -eq 0 ]
} || { echo "run-monitor: building telvmon failed (build-monitor/)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  exec build-monitor/tools/telvmon/telvmon "$@"
elif [ -t 1 ]; then
  exec build-monitor/tools/telvmon/telvmon --simulate --watch 2
else
  exec build-monitor/tools/telvmon/telvmon --simulate --watch 2 --count 3
fi
