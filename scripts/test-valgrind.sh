#!/usr/bin/env bash
# Runs the init/release cycle test, shortened, under valgrind memcheck. Any error, and any leak
# that is definitely or indirectly lost, fails the run.
#
# Usage: scripts/test-valgrind.sh [build-dir]   (default build-valgrind/, configured here)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
command -v valgrind >/dev/null || { apt-get update -q && apt-get install -y -q valgrind; }
dir="${1:-$root/build-valgrind}"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target test_cycle
export TELV_CYCLES="${TELV_CYCLES:-1000}"
if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
     --track-origins=yes --quiet "$dir/tests/cycle/test_cycle"; then
  echo "VALGRIND OK: memcheck reported nothing on $TELV_CYCLES cycles per path"
else
  echo "VALGRIND FAILED: memcheck reported errors (see above)"
  exit 1
fi
