#!/usr/bin/env bash
# Builds the library and the whole test suite twice, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and runs ctest in each: the asan and tsan
# presets of CMakePresets.json (build-asan/, build-tsan/; their test presets set the sanitizers'
# options). Any sanitizer report fails the run.
#
# Usage: scripts/test-sanitizers.sh [asan|tsan ...]     (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" test
jobs="$(nproc)"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# The random test runs a smaller budget here: the plain build runs the full one.
export TELV_RANDOM_SEQUENCES="${TELV_RANDOM_SEQUENCES:-600}"

run_kind() {
  local kind="$1"
  case "$kind" in
    asan | tsan) ;;
    *) echo "unknown sanitizer build: $kind" >&2; return 2 ;;
  esac
  echo "== $kind: configure and build in $root/build-$kind"
  cmake --preset "$kind" >/dev/null && cmake --build --preset "$kind" -j "$jobs" &&
    echo "== $kind: ctest" && ctest --preset "$kind" -j "$jobs"
}

cd "$root"
failed=()
for kind in "${kinds[@]}"; do
  run_kind "$kind" || failed+=("$kind")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "SANITIZERS FAILED: ${failed[*]}"
  exit 1
fi
echo "SANITIZERS OK: ${kinds[*]} builds ran the whole suite with no report"
