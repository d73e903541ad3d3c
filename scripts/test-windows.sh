#!/usr/bin/env bash
# The Windows tests, in one command:
#   1. cross-builds telv.dll, its import library and the Windows test programs with mingw-w64,
#      64-bit (build-mingw-x86_64/) and 32-bit (build-mingw-i686/);
#   2. checks both DLLs' export and import tables (tests/windows/check_pe_tables.sh);
#   3. runs the end-to-end test under Wine, x64 and x86: a fresh Wine prefix, our simulated SMBus
#      driver (smbsim.sys, 64-bit: Wine runs drivers in its 64-bit driver host) installed as a
#      kernel service, and telv_wine_test.exe of the architecture, which loads its telv.dll with
#      LoadLibraryA and drives every export. The x86 programs need 32-bit Wine (wine32:i386); a
#      machine that refuses 32-bit programs is told with the error seen and the step recorded as
#      skipped (SKIP, not a failure); a failure of the test itself fails it.
# Installs the Debian packages it needs when they are missing (scripts/deps.sh windows: mingw-w64,
# wine64, wine32, cmake, llvm and the header-only libraries of telvmon.exe).
#
#   scripts/test-windows.sh [--skip-install]
#
# --skip-install: install nothing; a missing tool is then a failure.
# Never skips silently: a step that cannot run fails with the reason. Prints a summary and ends
# with "test-windows: N passed, N failed"; the exit code is non-zero when any step failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
skip_install=0
for arg in "$@"; do
  case $arg in
    --skip-install) skip_install=1 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-windows: unknown argument '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
# shellcheck source=scripts/lib/record.sh
source "$root/scripts/lib/record.sh"

# ------------------------------------------------------------------------------------------------
# Tools.
# shellcheck source=scripts/lib/wine.sh
source "$root/scripts/lib/wine.sh"

missing_tools() {
  local t absent=()
  for t in cmake make x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump \
           i686-w64-mingw32-objdump i686-w64-mingw32-nm x86_64-w64-mingw32-nm i686-w64-mingw32-dlltool \
           llvm-dlltool; do
    command -v "$t" >/dev/null 2>&1 || absent+=("$t")
  done
  [ -f /usr/x86_64-w64-mingw32/include/ddk/wdm.h ] || absent+=("mingw DDK headers")
  local h
  for h in CLI/CLI.hpp toml++/toml.h nlohmann/json.hpp boost/beast.hpp; do  # telvmon.exe's header-only libraries
    [ -f "/usr/include/$h" ] || absent+=("$h")
  done
  first_executable "${wine_candidates[@]}" >/dev/null || absent+=(wine64)
  first_executable "${wineserver_candidates[@]}" >/dev/null || absent+=(wineserver)
  echo "${absent[*]}"
}

banner "tools"
missing=$(missing_tools)
if [ -n "$missing" ] && [ $skip_install -eq 0 ]; then
  echo "missing: $missing"
  bash "$root/scripts/deps.sh" windows || true   # what is still missing is reported below
  missing=$(missing_tools)
fi
# 32-bit Wine is no tool the step needs to pass: without it the x86 Wine test says why it cannot run.
if [ $skip_install -eq 0 ] && ! first_executable "${wine32_candidates[@]}" >/dev/null; then
  echo "no 32-bit Wine loader: installing wine32"
  bash "$root/scripts/deps.sh" windows || echo "(the x86 Wine test will say what it cannot run)"
fi
if [ -n "$missing" ]; then
  record "tools" FAIL "missing: $missing$([ $skip_install -eq 1 ] && echo '; --skip-install given')"
else
  wine=$(first_executable "${wine_candidates[@]}")
  wineserver=$(first_executable "${wineserver_candidates[@]}")
  echo "mingw-w64: $(x86_64-w64-mingw32-gcc -dumpversion); wine: $("$wine" --version 2>/dev/null)"
  record "tools" PASS
fi

# ------------------------------------------------------------------------------------------------
# Builds.
build_ok=()
for arch in x86_64 i686; do
  banner "build $arch"
  dir=$root/build-mingw-$arch
  log=$dir/build.log
  mkdir -p "$dir"
  if [ -n "$missing" ]; then
    record "build $arch" FAIL "not run: tools missing"
    continue
  fi
  t0=$(now_ms)
  if cmake -S "$root" -B "$dir" --toolchain "$root/cmake/toolchains/mingw-w64-$arch.cmake" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 &&
     cmake --build "$dir" -j "$(nproc)" >>"$log" 2>&1; then
    warnings=$(grep -c 'warning:' "$log")
    record "build $arch" PASS "$(( ($(now_ms) - t0) / 1000 )) s, $warnings warnings; $dir"
    [ "$warnings" -eq 0 ] || grep 'warning:' "$log" | head -10
    build_ok+=("$arch")
  else
    tail -30 "$log"
    record "build $arch" FAIL "see $log"
  fi
done
built() { local a; for a in "${build_ok[@]}"; do [ "$a" = "$1" ] && return 0; done; return 1; }

# ------------------------------------------------------------------------------------------------
# Export and import tables.
for arch in x86_64 i686; do
  banner "export/import tables $arch"
  if ! built $arch; then
    record "tables $arch" FAIL "not run: the $arch build failed"
    continue
  fi
  out=$("$root/tests/windows/check_pe_tables.sh" $arch "$root/build-mingw-$arch" 2>&1)
  rc=$?
  echo "$out"
  summary=$(tail -1 <<<"$out")
  if [ $rc -eq 0 ]; then record "tables $arch" PASS "${summary#*: }"; else record "tables $arch" FAIL "${summary#*: }"; fi
done

# ------------------------------------------------------------------------------------------------
# The end-to-end test under Wine, in a fresh prefix whose wineserver is always stopped:
# wine_test ARCH runs ARCH's programs against the 64-bit driver. When the machine runs no 32-bit
# program, the reason is left in the log folder's refused.txt.
wine_test() {
  local arch=$1
  local build=$root/build-mingw-$arch
  local log_dir=$build/wine-logs
  rm -rf "$log_dir"
  mkdir -p "$log_dir"
  local t0 t_test
  t0=$(now_ms)
  wine_prefix_up "$log_dir" || return 1
  wine_install_driver "$root/build-mingw-x86_64/smbsim.sys" "$log_dir" || return 1
  if [ "$arch" = i686 ] && ! wine_runs_32bit >"$log_dir/refused.txt"; then
    cat "$log_dir/refused.txt"
    return 1
  fi
  rm -f "$log_dir/refused.txt"
  local app_dir=$WINEPREFIX/drive_c/telv
  mkdir -p "$app_dir"
  cp "$build/telv.dll" "$build/telv_wine_test.exe" "$build/telv_link_check.exe" \
     "$build/telv_consumer.dll" "$build/telv_consumer2.dll" "$app_dir/" || return 1

  # A client linked with the import library: the loader binds its sixteen imports by name.
  if ! (cd "$app_dir" && timeout 60 "$wine" telv_link_check.exe) 2>&1 | tee "$log_dir/telv_link_check.log" ||
     ! grep -q 'link check: ok' "$log_dir/telv_link_check.log"; then
    echo "telv_link_check.exe (linked against the import library) failed under Wine"
    return 1
  fi

  t_test=$(now_ms)
  (cd "$app_dir" && timeout 240 "$wine" telv_wine_test.exe telv.dll) 2>&1 | tee "$log_dir/telv_wine_test.log"
  local rc=${PIPESTATUS[0]}
  local test_s total_s
  test_s=$(awk -v ms=$(( $(now_ms) - t_test )) 'BEGIN { printf "%.1f", ms / 1000 }')
  total_s=$(awk -v ms=$(( $(now_ms) - t0 )) 'BEGIN { printf "%.1f", ms / 1000 }')
  echo "test program ${test_s} s, with the new prefix ${total_s} s" >"$log_dir/timing.txt"
  echo "telv_wine_test.exe exited with $rc after ${test_s} s (${total_s} s with the new prefix)"
  [ "$rc" -eq 124 ] && echo "telv_wine_test.exe did not end within 240 s"
  if [ "$rc" -eq 0 ] && ! grep -qE '^[0-9]+ passed, 0 failed' "$log_dir/telv_wine_test.log"; then
    echo "telv_wine_test.exe exited with 0 but printed no passing summary"
    rc=1
  fi
  return "$rc"
}

for arch in x86_64 i686; do
  banner "Wine end-to-end test ($arch)"
  if [ -n "$missing" ]; then
    record "wine $arch" FAIL "not run: tools missing ($missing)"
  elif ! built x86_64; then
    record "wine $arch" FAIL "not run: the x86_64 build (the driver) failed"
  elif ! built "$arch"; then
    record "wine $arch" FAIL "not run: the $arch build failed"
  else
    (wine_test "$arch")
    rc=$?
    logs=$root/build-mingw-$arch/wine-logs
    log=$logs/telv_wine_test.log
    summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" 2>/dev/null | tail -1 | tr -d '\r')
    timing=$(cat "$logs/timing.txt" 2>/dev/null)
    if [ -s "$logs/refused.txt" ]; then
      record "wine $arch" SKIP "this machine runs no 32-bit Windows program: $(head -1 "$logs/refused.txt")"
    elif [ $rc -eq 0 ]; then
      record "wine $arch" PASS "${summary}; ${timing}"
    else
      record "wine $arch" FAIL "${summary:-no summary}; exit $rc; log: $log"
    fi
  fi
done

# ------------------------------------------------------------------------------------------------
banner "summary ($(( $(date +%s) - started )) s)"
printf '  %s\n' "${results[@]}"
echo "test-windows: $(( ${#results[@]} - failures - skips )) passed, $failures failed, $skips skipped"
[ $failures -eq 0 ]
