# Wine for the Windows tests, sourced by scripts/test-windows.sh and scripts/test-windows-dist.sh:
# where wine64 and its server are, a fresh 64-bit prefix, our simulated SMBus driver (smbsim.sys)
# installed in it as a demand-start kernel service, and the clean-up that stops the prefix's
# wineserver (and with it every Wine process of the prefix) and removes the prefix.
# Needs now_ms from the sourcing script.

wine_candidates=(/usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 /usr/bin/wine64)
wineserver_candidates=(/usr/lib/wine/wineserver64 /usr/lib/wine/wineserver
                       /usr/lib/x86_64-linux-gnu/wine/wineserver /usr/bin/wineserver)
# The 32-bit loader (Debian's wine32:i386), which the 64-bit one starts for a 32-bit program.
wine32_candidates=(/usr/lib/wine/wine /usr/lib/i386-linux-gnu/wine/wine)
first_executable() { local f; for f in "$@"; do [ -x "$f" ] && { echo "$f"; return 0; }; done; return 1; }

# Sets $wine and $wineserver; fails when either is missing.
wine_find() {
  wine=$(first_executable "${wine_candidates[@]}") &&
    wineserver=$(first_executable "${wineserver_candidates[@]}")
}

# wine_prefix_up LOG_DIR: makes a fresh prefix in $TMPDIR, exports WINEPREFIX and the quiet Wine
# settings, and installs an EXIT trap that cleans it up. Run it in a subshell: the trap ends with it.
wine_prefix_up() {
  local log_dir=$1 t0
  if [ "$(uname -m)" != x86_64 ]; then
    echo "this machine ($(uname -m)) cannot run 64-bit Windows code under Wine"
    return 1
  fi
  wine_find || { echo "wine64 or wineserver missing"; return 1; }
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/telv-wine.XXXXXX") || return 1
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  # shellcheck disable=SC2064
  trap "wine_cleanup '$WINEPREFIX'" EXIT
  trap 'exit 130' INT TERM
  t0=$(now_ms)
  echo "prefix $WINEPREFIX"
  "$wineserver" -p || { echo "cannot start the wineserver"; return 1; }
  if ! timeout 180 "$wine" wineboot -i >"$log_dir/wineboot.log" 2>&1; then
    echo "wineboot -i failed; see $log_dir/wineboot.log"
    return 1
  fi
  # Restart the server once the prefix is made: right after wineboot a second services.exe can be
  # up, and the service manager then loses services just created (OpenService fails with 1060).
  "$wineserver" -k
  timeout 30 "$wineserver" -w
  "$wineserver" -p || { echo "cannot restart the wineserver"; return 1; }
  echo "prefix ready in $(( ($(now_ms) - t0) / 1000 )) s"
}

# wine_install_driver SMBSIM_SYS LOG_DIR: smbsim.sys as the demand-start kernel service "smbsim"
# (installed, not started).
wine_install_driver() {
  local sys=$1 log_dir=$2
  cp "$sys" "$WINEPREFIX/drive_c/windows/system32/drivers/smbsim.sys" || return 1
  if ! timeout 60 "$wine" sc create smbsim type= kernel start= demand \
         binPath= 'C:\windows\system32\drivers\smbsim.sys' >"$log_dir/sc.log" 2>&1; then
    echo "sc create smbsim failed:"
    cat "$log_dir/sc.log"
    return 1
  fi
}

wine_cleanup() {
  local prefix=$1
  if [ -n "${wineserver:-}" ] && [ -d "$prefix" ]; then
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
    WINEPREFIX=$prefix timeout 30 "$wineserver" -w 2>/dev/null
  fi
  case $prefix in "${TMPDIR:-/tmp}"/telv-wine.*) rm -rf "$prefix" ;; esac
}

# wine_runs_32bit: in a prefix made by wine_prefix_up, whether this machine runs 32-bit Windows
# programs: the 32-bit loader present and running (a kernel without 32-bit support refuses it),
# and the prefix's own 32-bit cmd.exe (made by wineboot when wine32 is there) printing a word.
# Fails with the reason and the error seen. Its output goes through a file, not a pipe: a Wine
# program that starts the service manager leaves it holding its output open.
wine_runs_32bit() {
  local loader out
  if ! loader=$(first_executable "${wine32_candidates[@]}"); then
    echo "no 32-bit Wine loader (${wine32_candidates[*]}): Debian's wine32:i386 is not installed"
    return 1
  fi
  if ! out=$("$loader" --version 2>&1); then
    echo "the 32-bit Wine loader $loader does not run: $(head -3 <<<"$out")"
    return 1
  fi
  if [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/cmd.exe" ]; then
    echo "the prefix has no 32-bit system (no windows/syswow64/cmd.exe)"
    return 1
  fi
  timeout 60 "$wine" 'C:\windows\syswow64\cmd.exe' /c echo telv-32-bit-ok >"$WINEPREFIX/32-bit.txt" 2>&1
  out=$(tr -d '\r' <"$WINEPREFIX/32-bit.txt")
  if ! grep -q telv-32-bit-ok <<<"$out"; then
    echo "a 32-bit program does not run under Wine: $(head -3 <<<"$out")"
    return 1
  fi
}
