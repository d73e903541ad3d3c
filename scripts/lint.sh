#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over every C++ source of the library (src/), the
# simulator (sim/) and telvmon (tools/telvmon/) that the Linux build compiles, using the compile
# commands of the lint preset (CMakePresets.json, build-lint/). Prints the findings, then their
# count per folder and per check. The accepted number of warnings is zero: any warning fails the
# run, except in the folders of `report_only`, whose findings are shown and counted only.
#
# Usage: scripts/lint.sh [FOLDER...]     (default: src sim tools/telvmon)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" lint
tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(src sim tools/telvmon)
# Folders whose findings are shown and counted but do not fail the run (none today).
report_only=()

dir="$root/build-lint"
(cd "$root" && cmake --preset lint >/dev/null)
# Every translation unit of the folders that this build compiles (the Windows-only ones are not in
# it).
mapfile -t sources < <(cd "$root" && git ls-files "${folders[@]/%//*.cpp}" | while read -r f; do
  grep -q "\"file\": \"$root/$f\"" "$dir/compile_commands.json" && echo "$root/$f"; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "LINT FAILED: no sources of ${folders[*]} found in $dir/compile_commands.json"
  exit 1
fi
log="$dir/clang-tidy.log"
status=0
# One clang-tidy per source, as many at a time as there are cores. Warnings are counted below; a
# run that fails for another reason (a source that does not compile) fails the lint.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$dir" --quiet >"$log" 2>&1 || status=$?
# The findings, one line each (a message over several lines is joined up to its [check]) and each
# once (a header's finding is reported by every source that includes it).
findings="$dir/clang-tidy.findings"
awk '/^\/.*:[0-9]+:[0-9]+: (warning|error): / { if (cur != "") print cur; cur = $0; open = ($0 !~ /\]$/); next }
     open { cur = cur " " $0; if ($0 ~ /\]$/) open = 0; next }
     { if (cur != "") print cur; cur = "" }
     END { if (cur != "") print cur }' "$log" | sort -u >"$findings"

failing=0
echo "clang-tidy findings per folder (${#sources[@]} sources):"
for folder in "${folders[@]}"; do
  count=$(grep -c "^$root/$folder/" "$findings" || true)
  mode=fail
  for r in "${report_only[@]}"; do [ "$r" = "$folder" ] && mode="report only"; done
  echo "  $folder: $count ($mode)"
  [ "$count" -eq 0 ] && continue
  grep "^$root/$folder/" "$findings" | sed -E 's/,-warnings-as-errors\]$/]/; s/.*\[([A-Za-z0-9._-]+)\]$/\1/' | sort | uniq -c |
    sort -rn | sed 's/^/      /'
  if [ "$mode" = fail ]; then
    failing=$((failing + count))
    grep "^$root/$folder/" "$findings" | sed "s#^$root/#    #"
  fi
done
# clang-tidy exits non-zero on findings (WarningsAsErrors); with none, a failure is a failure to run.
if [ "$status" -ne 0 ] && [ ! -s "$findings" ]; then
  tail -20 "$log"
  echo "LINT FAILED: clang-tidy did not run cleanly (see $log)"
  exit 1
fi
if [ "$failing" -ne 0 ]; then
  echo "LINT FAILED: clang-tidy reported $failing finding(s) in ${folders[*]} (baseline 0)"
  exit 1
fi
echo "LINT OK: clang-tidy clean on ${#sources[@]} sources in ${folders[*]}${report_only[*]:+ (report only: ${report_only[*]})}"
