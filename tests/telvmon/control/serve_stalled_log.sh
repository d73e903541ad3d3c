#!/usr/bin/env bash
# telvmon serve with a stderr that nobody reads (a pipe filled before the start, as a stalled log
# reader or a terminal stopped with Ctrl-S leaves it): the bus owner's log lines go to the log's
# queue, not to the pipe, so the fan control still follows the chip. Chip 0x2c at 45 degrees C
# drives its DAC on [[40,64],[60,160],[75,240]]; at 4 s chip 0x2d fails (lines to log from the
# bus owner), at 7 s chip 0x2c is at 90 degrees C: the DAC must reach the curve's top, /metrics
# must answer with the new reading, and telv_log_dropped_total counts the lines the full queue
# dropped. Then serve is killed: the guard, whose stderr is the same full pipe, must still write
# the fail-safe value (255). Prints the times.
# Usage: serve_stalled_log.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-stalled.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  exec 3<&- 2>/dev/null
  for _ in $(seq 50); do pgrep -f "$work" >/dev/null || break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
log=$work/dac.log
export TELVMON_SIM_DAC_LOG=$log
export TELVMON_SIM_SCRIPT=$work/script
write_after() {  # write_after MS CHIP VALUE: the first such DAC write at or after MS
  awk -v t="$1" -v c="$2" -v v="$3" '$1 >= t && $3 == "dac" && $4 == c && $5 == v {print $1; exit}' "$log" 2>/dev/null
}
has_write_after() { [ -n "$(write_after "$@")" ]; }
metrics() { curl -sf --max-time 2 "http://127.0.0.1:$port/metrics"; }

cat >"$work/telvmon.toml" <<'TOML'
[control.0x2c]
curve = [[40, 64], [60, 160], [75, 240]]
TOML
printf '0 temp 0x2c 45\n4 fail 0x2d -1 any\n7 temp 0x2c 90\n' >"$work/script"

# The pipe: held open here for reading, never read, and filled to the brim first.
mkfifo "$work/stderr"
exec 3<>"$work/stderr"
timeout 2 dd if=/dev/zero of="$work/stderr" bs=4096 count=64 2>/dev/null
"$telvmon" --simulate --simulate-still --config "$work/telvmon.toml" \
  serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/stderr" &
server=$!
until_ok 10 grep -q "listening" "$work/out.log"
port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
check "serve listens with its stderr full" [ -n "$port" ]
# f(45 + 2) = 97.6 at 45 degrees C (the hysteresis' 2 degrees)
check "the curve's value at 45 degrees C" until_ok 6 eval "grep -q ' dac 0x2c 9[0-9]' '$log'"
hot_at() { awk '$3 == "script:temp" {n++; if (n == 2) {print $1; exit}}' "$log" 2>/dev/null; }
until_ok 12 eval '[ -n "$(hot_at)" ]'
hot=$(hot_at)
check "the chip heats to 90 degrees C" [ -n "$hot" ]
check "the DAC reaches the curve's top at 90 degrees C" until_ok 5 has_write_after "$hot" 0x2c 240
by=$(write_after "$hot" 0x2c 240)
if [ -n "$by" ]; then echo "     stalled stderr, 90 degrees C -> DAC 240: $((by - hot)) ms"; fi
check "/metrics answers with the new reading" \
  until_ok 3 eval "metrics | grep -q '^telv_temperature_celsius{chip=\"0x2c\",sensor=\"temp1\"} 90'"
check "telv_dac_value 240" eval "metrics | grep -q '^telv_dac_value{chip=\"0x2c\",source=\"0x2c\"} 240'"
check "telv_log_dropped_total is served" eval "metrics | grep -q '^telv_log_dropped_total [0-9]'"
# The guard shares the full stderr: it writes the value before it says anything.
killed=$(date +%s%3N)
kill -KILL "$server"
wait "$server" 2>/dev/null
server=""
check "after a kill, the guard writes the fail-safe value with stderr still full" \
  until_ok 5 has_write_after "$killed" 0x2c 255
by=$(write_after "$killed" 0x2c 255)
if [ -n "$by" ]; then echo "     stalled stderr, SIGKILL -> guard's DAC 255: $((by - killed)) ms"; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
