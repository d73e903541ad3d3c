#!/usr/bin/env bash
# Builds the library and the whole test suite twice, under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer (build-tsan/), and runs
# ctest in each. Any sanitizer report fails the run.
#
# Usage: scripts/test-sanitizers.sh [asan|tsan ...]     (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
jobs="$(nproc)"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# The random test runs a smaller budget here: the plain build runs the full one.
export TELV_RANDOM_SEQUENCES="${TELV_RANDOM_SEQUENCES:-600}"
# verify_asan_link_order=0: the install test builds a plain consumer program against the
# instrumented libtelv.so, so there the runtime comes in with the library, not first.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:exitcode=66:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=67"
export TSAN_OPTIONS="halt_on_error=1:exitcode=68:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

run_kind() {
  local kind="$1" flags
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown sanitizer build: $kind" >&2; return 2 ;;
  esac
  local dir="$root/build-$kind"
  echo "== $kind: configure and build in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags -O1 -g" -DCMAKE_C_FLAGS="$flags -O1 -g" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DTELV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $kind: ctest"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

failed=()
for kind in "${kinds[@]}"; do
  run_kind "$kind" || failed+=("$kind")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "SANITIZERS FAILED: ${failed[*]}"
  exit 1
fi
echo "SANITIZERS OK: ${kinds[*]} builds ran the whole suite with no report"
