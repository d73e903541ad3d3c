#!/usr/bin/env bash
# clang-tidy over every source in src/ with the checks of .clang-tidy, using the compile commands
# of a build configured here (build-lint/). The accepted number of warnings is zero: any warning
# fails the run.
#
# Usage: scripts/lint.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
if [ -z "$tidy" ]; then
  apt-get update -q && apt-get install -y -q clang-tidy
  tidy="$(command -v clang-tidy)"
fi
dir="$root/build-lint"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTELV_BUILD_TESTS=OFF -DTELV_BUILD_TOOLS=OFF -DTELV_BUILD_BENCH=OFF >/dev/null
# Every translation unit of src/ that this build compiles (the Windows-only ones are not in it).
mapfile -t sources < <(cd "$root" && git ls-files 'src/*.cpp' | while read -r f; do
  grep -q "\"file\": \"$root/$f\"" "$dir/compile_commands.json" && echo "$root/$f"; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "LINT FAILED: no sources of src/ found in $dir/compile_commands.json"
  exit 1
fi
log="$dir/clang-tidy.log"
status=0
# One clang-tidy per source, as many at a time as there are cores; any failing run fails the lint.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$dir" --quiet >"$log" 2>&1 || status=$?
warnings="$(grep -c -E ': (warning|error): ' "$log" || true)"
if [ "$status" -ne 0 ] || [ "$warnings" -ne 0 ]; then
  grep -E -A3 ': (warning|error): ' "$log" || cat "$log"
  echo "LINT FAILED: clang-tidy reported $warnings warning(s) in src/ (baseline 0)"
  exit 1
fi
echo "LINT OK: clang-tidy clean on ${#sources[@]} sources in src/"
