#!/usr/bin/env bash
# Runs the init/release cycle test, shortened, under valgrind memcheck. Any error, and any leak
# that is definitely or indirectly lost, fails the run.
#
# Usage: scripts/test-valgrind.sh [build-dir]
#   Without a folder: the valgrind preset of CMakePresets.json (build-valgrind/). With one: the
#   cycle test of that build, configured as before if it is not yet.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" valgrind
if [ $# -eq 0 ]; then
  dir="$root/build-valgrind"
  (cd "$root" && cmake --preset valgrind >/dev/null && cmake --build --preset valgrind -j "$(nproc)")
else
  dir="$1"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target test_cycle
fi
export TELV_CYCLES="${TELV_CYCLES:-1000}"
if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
     --track-origins=yes --quiet "$dir/tests/cycle/test_cycle"; then
  echo "VALGRIND OK: memcheck reported nothing on $TELV_CYCLES cycles per path"
else
  echo "VALGRIND FAILED: memcheck reported errors (see above)"
  exit 1
fi
