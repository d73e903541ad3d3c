#!/usr/bin/env bash
# telvmon serve without its adapter (a node that does not exist yet) keeps running: /metrics
# answers with telv_chip_up 0 for each chip and the open's error as the last result, the missing
# adapter is logged once though it is tried again every 5 s, and SIGTERM ends it with status 0.
# With fan control, an adapter that comes late: before it, there is no chip to write (no DAC
# write, the section held at its fail-safe value, its guard running); once it opens, control
# starts on it with the guard running.
# Usage: serve_no_adapter.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-noadapter.XXXXXX)
server=""
holder=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
: >"$work/telvmon.toml"
"$telvmon" --adapter "$work/i2c-99" --config "$work/telvmon.toml" serve --listen 127.0.0.1:0 \
  >"$work/out.log" 2>"$work/err.log" &
server=$!
check "serve listens though its adapter is missing" until_ok 10 grep -q "listening" "$work/out.log"
port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" >"$work/metrics"
check "/metrics shows every chip down" \
  [ "$(grep -c '^telv_chip_up{chip="0x2[c-f]"} 0$' "$work/metrics")" = 4 ]
check "with the open's error as the last result" grep -q '^telv_chip_last_result{chip="0x2c"} 2$' "$work/metrics"
sleep 6  # past one retry
check "the missing adapter is logged once, with the retry named" \
  [ "$(grep -c "i2c-99 does not exist.*tried again every 5 s" "$work/err.log")" = 1 ]
check "and nothing else is logged" [ "$(wc -l <"$work/err.log")" = 1 ]
kill "$server"
wait "$server"
status=$?
server=""
check "SIGTERM ends it with status 0" [ "$status" -eq 0 ]

# The late adapter with fan control. A node that is missing cannot be made to appear here (an
# i2c-dev node needs its kernel driver), so the simulated adapter stands for it, held by another
# process (TELVMON_SIM_ADAPTER_LOCK, flock as on an i2c-dev node) when serve starts and let go
# 6 s later: serve tries it again every 5 s as it does a missing one.
export TELVMON_SIM_ADAPTER_LOCK=$work/i2c-sim
export TELVMON_SIM_DAC_LOG=$work/dac.log
: >"$work/dac.log"
printf '[control.0x2c]\ncurve = [[30, 64], [50, 160], [70, 200]]\nfailsafe = 200\n' \
  >"$work/control.toml"
flock "$TELVMON_SIM_ADAPTER_LOCK" sleep 6 &
holder=$!
until_ok 5 grep -q ":$(stat -c %i "$TELVMON_SIM_ADAPTER_LOCK" 2>/dev/null) " /proc/locks
"$telvmon" --simulate --simulate-still --config "$work/control.toml" serve \
  --listen 127.0.0.1:0 >"$work/late.out" 2>"$work/late.err" &
server=$!
check "serve with fan control listens though its adapter is held" \
  until_ok 10 grep -q "listening" "$work/late.out"
port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/late.out")
metrics() { curl -sf --max-time 2 "http://127.0.0.1:$port/metrics"; }
has() { metrics | grep -q "^$1$"; }
check "the held adapter is logged, with the retry named" \
  grep -q "(32); tried again every 5 s" "$work/late.err"
check "before the adapter: every chip down" \
  [ "$(metrics | grep -c '^telv_chip_up{chip="0x2[c-f]"} 0$')" = 4 ]
check "the DAC's section held at its fail-safe value" \
  until_ok 3 has 'telv_control_failsafe{chip="0x2c",source="0x2c"} 1'
check "its guard running" has 'telv_control_guard_up 1'
check "and no DAC written: there is no chip to write" [ ! -s "$work/dac.log" ]
wait "$holder"
holder=""
check "once the adapter is let go, serve opens it (within 5 s)" \
  until_ok 8 has 'telv_chip_up{chip="0x2c"} 1'
check "control starts: the section leaves its fail-safe value" \
  until_ok 8 has 'telv_control_failsafe{chip="0x2c",source="0x2c"} 0'
# Down from the fail-safe 200, the hysteresis of 2 degrees holds the curve's value at 42: 122.
check "and the DAC follows its curve" has 'telv_dac_value{chip="0x2c",source="0x2c"} 122'
check "written by the server" grep -q " $server dac 0x2c 122$" "$work/dac.log"
check "with its guard running" has 'telv_control_guard_up 1'
kill "$server"
wait "$server"
status=$?
server=""
check "SIGTERM ends it with status 0" [ "$status" -eq 0 ]
check "and leaves the DAC at its fail-safe value" \
  [ "$(awk '$4 == "0x2c" {v = $5} END {print v}' "$work/dac.log")" = 200 ]
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
