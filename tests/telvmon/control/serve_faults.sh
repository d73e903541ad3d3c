#!/usr/bin/env bash
# Fan control in telvmon serve as a process, against faults planted in the simulated chips at
# set times (TELVMON_SIM_SCRIPT, tools/telvmon/platform/posix/sim_script.h); every DAC write is
# logged with its time (TELVMON_SIM_DAC_LOG). Chip 0x2c drives its own DAC on the curve
# [[40, 64], [60, 160], [75, 240]] with the fail-safe value 250, so that the fail-safe value is
# told apart from the curve's top. Each case prints how long the fail-safe value took:
#   - the temperature reads fail while the status reads succeed;
#   - the temperature was never sampled since the start;
#   - the DAC register changed behind serve (it is written again within 5 s);
#   - the chip is reset: limits at power-on values, START cleared, its reading frozen while it
#     heats (the read-back of a limit finds it; it is initialised afresh and the heat seen);
#   - the source falls silent and comes back from a power cycle, hot (initialised afresh);
#   - 90 degrees C, then -1 one second later;
#   - two sources, the second reset while it heats;
#   - a source this server does not read (--chip), and one outside the file's `chips`;
#   - a curve point at 750 degrees C;
#   - the status read flapping (1 s bad, 3.5 s good) for 20 s: few fail-safe entries and log lines.
# Usage: serve_faults.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-faults.XXXXXX)
server=""
cleanup() {
  # A failed check shows what the last server said (and whether it still ran).
  if [ "$failed" -ne 0 ] && [ -f "$work/err.log" ]; then
    echo "     the last server's stderr (it $(kill -0 "${server:-0}" 2>/dev/null && echo runs || echo has ended)):"
    tail -n 15 "$work/err.log" | sed 's/^/     | /'
  fi
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  for _ in $(seq 50); do pgrep -f "$work" >/dev/null || break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi
}
until_ok() {  # until_ok SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.05; done
}
log=$work/dac.log
export TELVMON_SIM_DAC_LOG=$log
export TELVMON_SIM_SCRIPT=$work/script
# shellcheck source=tests/telvmon/control/dac_log.sh
source "$(dirname "$0")/dac_log.sh"
has_write_after() { [ -n "$(write_after "$@")" ]; }
# Every DAC value written to CHIP from MS to END (or the end), on one line.
writes_between() {  # writes_between MS END CHIP
  awk -v t="$1" -v e="$2" -v c="$3" '$1 >= t && (e == "" || $1 < e) && $3 == "dac" && $4 == c {printf "%s ", $5}' "$log"
}
# When the script's ACTION happened: "<ms>".
event_ms() {  # event_ms ACTION
  awk -v a="script:$1" '$3 == a {print $1; exit}' "$log" 2>/dev/null
}
has_event() { [ -n "$(event_ms "$1")" ]; }
metric() {  # metric NAME CHIP
  curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" |
    sed -n "s/^$1{chip=\"$2\",source=\"0x[0-9a-f]*\"} //p"
}
is_metric() { [ "$(metric "$1" "$2")" = "$3" ]; }
start_server() {  # start_server OPTIONS...  (the script and the file are written before)
  : >"$log"
  # Emptied here, not only by the redirection of the server started in the background, which
  # may come after the wait below has read the last server's "listening" line and its port.
  : >"$work/out.log"
  "$telvmon" --simulate --simulate-still "$@" --config "$work/telvmon.toml" \
    serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
  server=$!
  port=""
  until_ok 10 grep -q "listening" "$work/out.log"
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
}
stop_server() {
  kill -TERM "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
}
# Prints and checks how long the fail-safe value took after the script's ACTION.
took() {  # took NAME ACTION VALUE BOUND_MS
  local at write ms
  at=$(event_ms "$2")
  [ -n "$at" ] && until_ok $(( $4 / 1000 + 2 )) has_write_after "$at" 0x2c "$3"
  write=$(write_after "${at:-0}" 0x2c "$3")
  if [ -n "$at" ] && [ -n "$write" ]; then
    ms=$(( ${write%% *} - at ))
    echo "     $1: $ms ms"
    check "  $1 within $4 ms" [ "$ms" -le "$4" ]
  else
    echo "     $1: not seen"
    check "  $1 within $4 ms" false
  fi
}
control() {  # control [SOURCES]: the section for 0x2c's DAC
  printf '[control.0x2c]\ncurve = [[40, 64], [60, 160], [75, 240]]\nfailsafe = 250\n' >"$work/telvmon.toml"
  [ -n "${1:-}" ] && printf 'source = %s\n' "$1" >>"$work/telvmon.toml"
  return 0
}

# Whether the library answers a getter of a value its sampler never read with
# TELV_ERROR_IO_DEVICE (1117): only then can serve tell a temperature whose reads fail, since
# TelvTempGet makes no bus traffic. Without it the first two cases are skipped, and said so.
printf '0 fail 0x2c 0x20 r\n' >"$work/script"
"$telvmon" --simulate --simulate-still --chip 0x2c --json >"$work/probe.json" 2>&1
fresh_only=0
grep -q '1117' "$work/probe.json" && fresh_only=1
skip() {  # skip NAME
  echo "SKIP $1: this library answers a getter of a value its sampler never read with success"
}

echo "# the temperature reads fail while the status reads succeed, and the chip heats"
control
if [ $fresh_only = 1 ]; then
printf '0 temp 0x2c 45\n5 fail 0x2c 0x27 r\n5 temp 0x2c 90\n' >"$work/script"
start_server
check "the curve's value at 45 degrees C: f(47) = 98" until_ok 6 has_write_after 0 0x2c 98
check "the fault is planted" until_ok 8 has_event fail
check "the DAC goes to its fail-safe value" until_ok 4 has_write_after "$(event_ms fail)" 0x2c 250
took "temperature reads fail -> fail-safe" fail 250 2000
check "  telv_control_failsafe 1" until_ok 3 is_metric telv_control_failsafe 0x2c 1
check "  and the log says why" grep -q "0x2c: DAC to its fail-safe value 250: source 0x2c: Telv.*Get failed" "$work/err.log"
stop_server
else
  skip "temperature reads fail"
fi

echo "# the temperature never sampled since the start (its reads fail from the first), at 90"
if [ $fresh_only = 1 ]; then
printf '0 fail 0x2c 0x27 r\n0 temp 0x2c 90\n' >"$work/script"
start=$(now_ms)
start_server
check "the DAC gets its fail-safe value" until_ok 4 has_write_after "$start" 0x2c 250
first=$(writes_between "$start" "" 0x2c)
echo "     DAC writes: $first"
check "  and never a curve value" [ "${first%% *}" = 250 ]
by=$(write_after "$start" 0x2c 250)
[ -n "$by" ] && echo "     never sampled -> fail-safe: $(( ${by%% *} - start )) ms after the start (the first step comes 1.2 s after it)"
stop_server
else
  skip "never sampled"
fi

echo "# the DAC register changed behind serve"
printf '0 temp 0x2c 45\n5 set 0x2c 0x19 0\n' >"$work/script"
start_server
check "the curve's value" until_ok 6 has_write_after 0 0x2c 98
check "the register is changed" until_ok 8 has_event set
took "DAC changed behind serve -> written again" set 98 5500
stop_server

echo "# the chip is reset (START cleared, limits at power-on values) and heats while frozen"
printf '0 temp 0x2c 45\n5 reset 0x2c\n5 temp 0x2c 90\n' >"$work/script"
start_server
check "the curve's value" until_ok 6 has_write_after 0 0x2c 98
check "the chip is reset" until_ok 8 has_event reset
took "chip reset -> fail-safe" reset 250 6000
check "  the log names the read-back" until_ok 2 grep -q "temperature limit 1 reads 0x00, serve programmed" "$work/err.log"
check "  the chip converts again and the heat is seen: f(90) = 240" until_ok 10 has_write_after "$(event_ms reset)" 0x2c 240
stop_server

echo "# the source falls silent and comes back from a power cycle (START cleared), hot"
control '"0x2d"'
printf '0 temp 0x2d 45\n5 fail 0x2d -1 any\n5 reset 0x2d\n5 temp 0x2d 90\n8 clear 0x2d\n' >"$work/script"
start_server
check "the curve's value" until_ok 6 has_write_after 0 0x2c 98
check "the chip falls silent" until_ok 8 has_event fail
took "silent chip -> fail-safe" fail 250 2000
check "it answers again" until_ok 6 has_event clear
check "  it is initialised afresh and its heat seen: f(90) = 240" until_ok 8 has_write_after "$(event_ms clear)" 0x2c 240
check "  never the frozen reading's 98" [ -z "$(write_after "$(event_ms clear)" 0x2c 98)" ]
check "  the log has the fail-safe entry, not a line for each step" eval '[ "$(grep -c "0x2c: DAC to its fail-safe value" "$work/err.log")" -eq 1 ]'
stop_server
control

echo "# 90 degrees C, then -1 one second later"
printf '0 temp 0x2c 90\n5 temp 0x2c -1\n' >"$work/script"
start_server
check "the curve's top at 90" until_ok 6 has_write_after 0 0x2c 240
check "the reading drops" until_ok 8 eval '[ "$(grep -c " script:temp " "$log")" -ge 2 ]'
drop=$(awk '$3 == "script:temp" {t = $1} END {print t}' "$log")
check "the DAC gets its fail-safe value" until_ok 3 has_write_after "$drop" 0x2c 250
by=$(write_after "$drop" 0x2c 250)
[ -n "$by" ] && echo "     90 then -1 -> fail-safe: $(( ${by%% *} - drop )) ms"
check "  never 64 straight from 240" [ "$(writes_between "$drop" "${by%% *}" 0x2c)" = "" ]
check "  64 after three consistent readings" until_ok 6 has_write_after "$drop" 0x2c 64
stop_server

echo "# two sources, the DAC from the hottest; the second is reset while it heats"
control '["0x2c", "0x2d"]'
printf '0 temp 0x2c 45\n0 temp 0x2d 50\n6 reset 0x2d\n6 temp 0x2d 90\n' >"$work/script"
start_server
check "the curve from the hotter source: f(52) = 121.6" until_ok 6 has_write_after 0 0x2c 122
check "the second source is reset" until_ok 8 has_event reset
took "second source reset -> fail-safe" reset 250 6000
check "  its heat is seen once it converts again: f(90) = 240" until_ok 10 has_write_after "$(event_ms reset)" 0x2c 240
stop_server

echo "# a source this server does not read"
control '"0x2d"'
: >"$work/script"
start=$(now_ms)
start_server --chip 0x2c
check "the DAC holds its fail-safe value from the first step" until_ok 4 has_write_after "$start" 0x2c 250
check "  and nothing else" [ "$(writes_between "$start" "" 0x2c)" = "250 " ]
check "  the log says so" grep -q "control.0x2c: source 0x2d is not among this server's chips; the DAC stays at its fail-safe value" "$work/err.log"
stop_server
printf 'chips = [0x2c]\n[control.0x2c]\nsource = "0x2d"\ncurve = [[40, 64], [75, 240]]\nfailsafe = 250\n' >"$work/telvmon.toml"
"$telvmon" --simulate --config "$work/telvmon.toml" serve --listen 127.0.0.1:0 >"$work/refused.out" 2>&1
check "a source outside the file's chips is refused with the file and line" \
  grep -q "$work/telvmon.toml:3: source: chip 0x2d is not in \`chips\`" "$work/refused.out"

echo "# a curve point at 750 degrees C (75 meant)"
printf '[control.0x2c]\ncurve = [[40, 64], [60, 160], [750, 240]]\n' >"$work/telvmon.toml"
"$telvmon" --simulate --config "$work/telvmon.toml" serve --listen 127.0.0.1:0 >"$work/refused.out" 2>&1
status=$?
check "serve refuses the file" [ "$status" -ne 0 ]
check "  with the file and line" grep -q "$work/telvmon.toml:2: curve: 750 degrees C is outside what the chip measures" "$work/refused.out"

echo "# the status read flapping: 1 s bad, 3.5 s good, for 20 s"
control
printf '0 temp 0x2c 45\n4 flap 0x2c 1000 3500\n24 clear 0x2c\n' >"$work/script"
start_server
check "the flapping starts" until_ok 8 has_event flap
took "first bad status read -> fail-safe" flap 250 2000
check "it ends" until_ok 25 has_event clear
entries=$(metric telv_control_failsafe_entries_total 0x2c)
lines=$(grep -c "0x2c: DAC" "$work/err.log")
bad=$(grep -c " script:flap-bad " "$log")
echo "     $bad bad periods in 20 s: $entries fail-safe entries, $lines log lines of the DAC"
check "  at most 2 fail-safe entries" [ "${entries:-99}" -le 2 ]
check "  at most 3 log lines" [ "$lines" -le 3 ]
check "  telv_control_failsafe_entries_total is a counter" eval "curl -sf 'http://127.0.0.1:$port/metrics' | grep -q '^# TYPE telv_control_failsafe_entries_total counter'"
stop_server

exit $failed
