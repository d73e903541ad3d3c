#!/usr/bin/env bash
# telvmon.exe as a Windows service under Wine's service manager, in a fresh prefix with the
# simulated SMBus driver (smbsim.sys) started:
#   install (`telvmon.exe --chip 0x2c --config ... service install`) with its event log source
#   in the registry, `net start telvmon`, /metrics scraped over loopback, the fan curve's value in
#   the driver's DAC register; a changed limit in the file shows in /metrics after PARAMCHANGE
#   (`telvmon.exe service reload`: Wine's sc has no `control`), an unchanged file is a warning;
#   the stop followed status by status (SERVICE_STOP_PENDING with rising checkpoints and a wait
#   hint, the DAC register at its fail-safe value 0xFF and SMB0 closed when STOPPED); the
#   service's lines as events of the source, with their types (Wine prints what ReportEventW is
#   given in its debug channel `eventlog`: trace for information, warn, err); the source's key
#   removed and the service started and stopped again: its lines in %ProgramData%\telv\telvmon.log
#   instead; the key back and the service started again: its guard process killed is an error
#   event and a new guard follows, and a stop then reaches STOPPED with 0xFF in the DAC; started
#   once more, the service process killed outright: its guard writes 0xFF;
#   `service uninstall` and the service and its source are gone (sc query: 1060).
# Ends with "test-windows-service: N passed, N failed" and exit status 0 only when all passed.
#
#   scripts/test-windows-service.sh [BUILD_DIR]     (default build-mingw-x86_64)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-mingw-x86_64}
now_ms() { date +%s%3N; }
# shellcheck source=scripts/lib/wine.sh
source "$root/scripts/lib/wine.sh"

passed=0
failed=0
pass() { echo "PASS $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
finish() { echo "test-windows-service: $passed passed, $failed failed"; [ $failed -eq 0 ]; exit $?; }

for f in telvmon.exe telv.dll smbsim.sys smbsim_ctl.exe; do
  [ -f "$build/$f" ] || { fail "not built: $build/$f"; finish; }
done
log_dir=$build/wine-service-logs
rm -rf "$log_dir"
mkdir -p "$log_dir"
wine_prefix_up "$log_dir" || { fail "Wine prefix"; finish; }
# The service manager starts with the first Wine program after the prefix is up; the services it
# starts inherit its environment and its stderr: what ReportEventW is given lands in this file.
export WINEDEBUG=-all,+eventlog
events_log=$log_dir/services-stderr.log
timeout 60 "$wine" sc query smbsim >/dev/null 2>"$events_log"
wine_install_driver "$build/smbsim.sys" "$log_dir" || { fail "driver install"; finish; }
tools=$WINEPREFIX/drive_c/tools
mon=$WINEPREFIX/drive_c/telvmon
mkdir -p "$tools" "$mon"
cp "$build/smbsim_ctl.exe" "$tools/" && cp "$build/telv.dll" "$build/telvmon.exe" "$mon/" || { fail "copy"; finish; }
ctl() { (cd "$tools" && timeout 60 "$wine" smbsim_ctl.exe "$@") | tr -d '\r'; }
w() { (cd "$mon" && timeout 90 "$wine" "$@") 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
dac_is() { [ "$(ctl get 0x2C 0x19)" = "$1" ]; }
until_dac() {  # until_dac VALUE SECONDS
  local i
  for i in $(seq $(($2 * 5))); do dac_is "$1" && return 0; sleep 0.2; done
  return 1
}
# %ProgramData%\telv\telvmon.log; %ProgramData% is C:\users\Public in a Wine prefix.
service_log=$WINEPREFIX/drive_c/users/Public/telv/telvmon.log

ctl start >/dev/null || { fail "driver start"; finish; }
# Chip 0x2C at 45 degrees C: the curve gives f(45 + 2) = 145.6, so 0x92 in its DAC (0x19).
ctl set 0x2C 0x27 45 112 255 >/dev/null && ctl set 0x2C 0x19 0x00 >/dev/null || { fail "presets"; finish; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
write_config() {  # write_config TEMP1_MAX
  printf 'listen = "127.0.0.1:%s"\n\n[chip.0x2c]\ntemp1_max = %s\n\n[control.0x2c]\ncurve = [[30, 64], [50, 160], [70, 255]]\nhysteresis = 2\n' \
    "$port" "$1" >"$mon/service.toml"
}
write_config 50

# install: the service's command line carries the options given.
out=$(w telvmon.exe --chip 0x2c --config 'C:\telvmon\service.toml' service install)
rc=$?
echo "$out" | tee "$log_dir/install.txt"
if [ $rc -eq 0 ] && grep -qF '"C:\telvmon\telvmon.exe" --config C:\telvmon\service.toml --chip 0x2c service run' <<<"$out"; then
  pass "service install: $(head -1 <<<"$out")"
else
  fail "service install (exit $rc)"; finish
fi
w sc query telvmon >"$log_dir/query-installed.txt"
grep -q 'STOPPED' "$log_dir/query-installed.txt" && pass "sc query telvmon: installed, stopped" ||
  { fail "sc query after install"; cat "$log_dir/query-installed.txt"; }
# What the manager keeps of the service (Wine's sc has no qc or qfailure: the registry shows it).
w reg query 'HKLM\System\CurrentControlSet\Services\telvmon' >"$log_dir/registry.txt"
cat "$log_dir/registry.txt"
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\telvmon'
w reg query "$source_key" >"$log_dir/event-source.txt"
cat "$log_dir/event-source.txt"
if grep -q 'registered the event log source' <<<"$out" &&
   grep -qE 'EventMessageFile +REG_EXPAND_SZ +C:\\telvmon\\telvmon.exe' "$log_dir/event-source.txt" &&
   grep -qE 'TypesSupported +REG_DWORD +0x7' "$log_dir/event-source.txt"; then
  pass "the event log source: its key with telvmon.exe as message file, types 7"
else
  fail "the event log source's key"
fi

scrape() { curl -sf --max-time 2 "http://127.0.0.1:$port/metrics"; }
t0=$(now_ms)
out=$(w net start telvmon)
echo "$out"
scraped=0
for _ in $(seq 150); do scrape >"$log_dir/metrics.txt" && { scraped=1; break; }; sleep 0.2; done
if [ $scraped -eq 1 ] && grep -qx 'telv_chip_up{chip="0x2c"} 1' "$log_dir/metrics.txt" &&
   grep -qx 'telv_temperature_limit_celsius{chip="0x2c",sensor="temp1",limit="max"} 50' "$log_dir/metrics.txt"; then
  pass "net start telvmon: /metrics over loopback after $(( ($(now_ms) - t0) ))ms, temp1 max 50"
else
  fail "net start telvmon: /metrics (scraped $scraped)"; head -30 "$log_dir/metrics.txt"; cat "$service_log" 2>/dev/null | tail -20
fi
until_dac 0x92 30 && pass "the service drives the DAC: 0x92 (the curve's value)" ||
  fail "DAC $(ctl get 0x2C 0x19), expected 0x92"

# PARAMCHANGE: the changed limit shows in /metrics.
write_config 60
out=$(w telvmon.exe service reload)
echo "$out"
reloaded=0
for _ in $(seq 50); do
  scrape | grep -qx 'telv_temperature_limit_celsius{chip="0x2c",sensor="temp1",limit="max"} 60' && { reloaded=1; break; }
  sleep 0.2
done
[ $reloaded -eq 1 ] && pass "PARAMCHANGE (service reload): temp1 max 60 in /metrics" ||
  { fail "PARAMCHANGE: temp1 max not 60"; tail -20 "$service_log"; }

# The same file again: nothing to apply, a warning.
w telvmon.exe service reload >/dev/null
for _ in $(seq 50); do grep -q 'warn:eventlog:.*service.toml is unchanged' "$events_log" && break; sleep 0.2; done

# STOP, followed status by status (net stop sends the same control): SERVICE_STOP_PENDING (3)
# with rising checkpoints, each with a wait hint; STOPPED (1) with the fail-safe value in the DAC
# register and SMB0 closed. Every transfer to the chip takes 100 ms meanwhile, so that each step
# lasts long enough to be seen.
t0=$(now_ms)
ctl slow 0x2C 100 >/dev/null
ctl stop-service telvmon 0x2C 0x19 >"$log_dir/stop-statuses.txt"
ctl slow 0 0 >/dev/null
cat "$log_dir/stop-statuses.txt"
stop_verdict=$(awk '
  $1 == "state" && $2 == 3 { pending++; if ($4 <= cp) bad = bad " checkpoint " $4 " after " cp; cp = $4
                             if ($6 == 0) bad = bad " no wait hint at checkpoint " $4 }
  $1 == "state" { last = $2 }
  $1 == "driver" { driver = $3 " " $5 }
  END { if (pending < 2) bad = bad " " pending + 0 " STOP_PENDING statuses seen"
        if (last != 1) bad = bad " last state: " last
        if (driver != "0xFF 0") bad = bad " DAC and SMB0 open when stopped: " driver
        print bad == "" ? "ok " pending : bad }' "$log_dir/stop-statuses.txt")
if [[ $stop_verdict == ok* ]] && w sc query telvmon | grep -q STOPPED; then
  pass "stop: ${stop_verdict#ok } STOP_PENDING statuses, rising checkpoints with wait hints, then STOPPED with DAC 0xFF (fail-safe) and SMB0 closed, in $(( $(now_ms) - t0 )) ms"
else
  fail "stop:$stop_verdict"
fi

# The service's lines as events: information (trace), warning (warn), each with its text.
sleep 0.5
grep 'eventlog:ReportEventW' "$events_log" >"$log_dir/events.txt"
cat "$log_dir/events.txt"
events_missing=()
for want in 'trace:eventlog:ReportEventW L"telvmon serve: listening on 127.0.0.1' \
            'trace:eventlog:ReportEventW L"telvmon serve: configuration C:\\telvmon\\service.toml applied' \
            'warn:eventlog:ReportEventW L"telvmon serve: C:\\telvmon\\service.toml is unchanged; nothing applied' \
            'trace:eventlog:ReportEventW L"telvmon serve: stopped after '; do
  grep -qF -- "$want" "$log_dir/events.txt" || events_missing+=("$want")
done
if [ ${#events_missing[@]} -eq 0 ] && [ ! -e "$service_log" ]; then
  pass "the service's lines as events of 'telvmon' with their types ($(wc -l <"$log_dir/events.txt") events), no log file"
else
  fail "the service's events: missing $(printf "'%s' " "${events_missing[@]}")$([ -e "$service_log" ] && echo "; a log file was written")"
fi

# Without its source the service's lines go to the log file, the first one saying why.
w reg delete "$source_key" /f >/dev/null
w net start telvmon >/dev/null
for _ in $(seq 50); do grep -q 'telvmon serve: listening on' "$service_log" 2>/dev/null && break; sleep 0.2; done
w net stop telvmon >/dev/null
# net stop may return before the service has reported itself stopped (its last line written).
for _ in $(seq 50); do w sc query telvmon | grep -q STOPPED && break; sleep 0.2; done
echo "--- the service's log ($service_log)"
cat "$service_log" 2>/dev/null || fail "no service log at $service_log"
if head -1 "$service_log" 2>/dev/null | grep -qE "^[0-9T:-]+Z warning telvmon service: the event log is not used \(the event log source 'telvmon' is not registered" &&
   grep -qE '^[0-9T:-]+Z info telvmon serve: listening on 127.0.0.1' "$service_log" &&
   grep -qE '^[0-9T:-]+Z info telvmon serve: stopped after' "$service_log"; then
  pass "without its event log source: the lines in telvmon.log, the first saying why"
else
  fail "without its event log source: the log file lacks the reason, the listening or the stop line"
fi

# The source registered again (as by an install); the service started again. Its guard process
# killed: an error event, then a new guard. Then a stop: the service with the new guard reaches
# STOPPED within the manager's time, with the fail-safe value in the DAC and SMB0 closed. Then the
# service started once more and its process killed outright: the guard writes the fail-safe value.
w reg add "$source_key" /v TypesSupported /t REG_DWORD /d 7 /f >/dev/null
ctl set 0x2C 0x19 0x00 >/dev/null
w net start telvmon >/dev/null
if until_dac 0x92 30; then
  # The service process and its guard have the same command line; the service started first.
  guard=$(pgrep -nf 'telvmon.exe.*service run')
  server=$(pgrep -of 'telvmon.exe.*service run')
  [ -n "$guard" ] && [ "$guard" != "$server" ] && kill -KILL "$guard"
  for _ in $(seq 50); do grep -q 'a new guard process runs' "$events_log" && break; sleep 0.2; done
  if grep -qF 'err:eventlog:ReportEventW L"telvmon serve: the guard process has ended' "$events_log" &&
     grep -qF 'trace:eventlog:ReportEventW L"telvmon serve: a new guard process runs' "$events_log"; then
    pass "guard process killed: an error event, then a new guard (information)"
  else
    fail "guard process killed: no error event or no new guard"; grep eventlog:ReportEventW "$events_log" | tail -5
  fi
  until_dac 0x92 30
  t0=$(now_ms)
  ctl stop-service telvmon 0x2C 0x19 >"$log_dir/stop-replaced.txt"
  cat "$log_dir/stop-replaced.txt"
  if awk '$1 == "state" { last = $2 } $1 == "driver" { driver = $3 " " $5 }
          END { exit !(last == 1 && driver == "0xFF 0") }' "$log_dir/stop-replaced.txt" &&
     w sc query telvmon | grep -q STOPPED && dac_is 0xFF; then
    pass "stop with the guard replaced: STOPPED with DAC 0xFF (fail-safe) and SMB0 closed, in $(( $(now_ms) - t0 )) ms"
  else
    fail "stop with the guard replaced: not STOPPED with DAC 0xFF after $(( $(now_ms) - t0 )) ms (DAC $(ctl get 0x2C 0x19))"
    w sc query telvmon; pgrep -af 'telvmon.exe'
    # What is left of this run is ended, so that the next one starts clean.
    for pid in $(pgrep -f 'telvmon.exe.*service run'); do kill -KILL "$pid"; done
    sleep 2
  fi
else
  fail "restart: DAC $(ctl get 0x2C 0x19)"
fi
ctl set 0x2C 0x19 0x00 >/dev/null
w net start telvmon >/dev/null
if until_dac 0x92 30; then
  server=$(pgrep -of 'telvmon.exe.*service run')
  if [ -n "$server" ]; then
    t_kill=$(now_ms)
    kill -KILL "$server"
    if until_dac 0xFF 5; then
      pass "service process killed: its guard wrote 0xFF within $(( $(now_ms) - t_kill )) ms"
    else
      fail "service process killed: DAC $(ctl get 0x2C 0x19)"
    fi
  else
    fail "no service process found"; pgrep -af telvmon
  fi
else
  fail "start after the stop: DAC $(ctl get 0x2C 0x19)"
fi
sleep 1
w sc query telvmon >"$log_dir/query-killed.txt"
cat "$log_dir/query-killed.txt"

out=$(w telvmon.exe service uninstall)
rc=$?
echo "$out"
q=$(w sc query telvmon)
q_rc=$?
w reg query 'HKLM\System\CurrentControlSet\Services\telvmon' >/dev/null
reg_rc=$?
w reg query "$source_key" >/dev/null
source_rc=$?
if [ $rc -eq 0 ] && [ $q_rc -ne 0 ] && [ $reg_rc -ne 0 ] && [ $source_rc -ne 0 ]; then
  pass "service uninstall: sc query fails (exit $q_rc), the service's and its event log source's registry keys are gone"
else
  fail "service uninstall (exit $rc): sc query exit $q_rc, reg query exit $reg_rc, source key exit $source_rc: $q"
fi
finish
