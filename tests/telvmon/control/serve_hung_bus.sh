#!/usr/bin/env bash
# telvmon serve when a bus call never returns: the simulated chip 0x2c hangs at a set time
# (TELVMON_SIM_SCRIPT "hang"), so that the keeper thread, the bus owner, is held in a transfer.
#   - the guard hears no heartbeat for `watchdog` seconds (the default 5, a file's 2, a reload's 2),
#     ends serve (SIGKILL) and writes the fail-safe value: within 10 s of the wedge by default;
#   - a server wedged before its first pass is ended too, after the watchdog and 5 s of start-up;
#   - a bus that is only slow (20 ms per transfer) is no wedge, even with the lowest watchdog, 2;
#   - SIGTERM with the bus hung: serve is gone within 3 s, with status 1, without the fail-safe
#     write of its own, and the guard writes it.
# Each prints its times. Chip 0x2c at a still 40 degrees C drives its own DAC on the curve
# [[30, 64], [50, 160], [70, 255]] (122 at 40 degrees C); the fail-safe value is 255.
# Usage: serve_hung_bus.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-hung.XXXXXX)
server=""
guard=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "$guard" ] && kill -KILL "$guard" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
log=$work/dac.log
export TELVMON_SIM_DAC_LOG=$log
export TELVMON_SIM_SCRIPT=$work/script
# shellcheck source=tests/telvmon/control/dac_log.sh
source "$(dirname "$0")/dac_log.sh"
has_write_after() { [ -n "$(write_after "$@")" ]; }
event_ms() {  # event_ms ACTION: when the server's script applied ACTION
  awk -v a="script:$1" '$3 == a {print $1; exit}' "$log" 2>/dev/null
}
has_event() { [ -n "$(event_ms "$1")" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
start_server() {  # start_server CONFIG SCRIPT: serve in a session of its own, and its guard
  : >"$log"
  printf '%s\n' "$1" >"$work/telvmon.toml"
  printf '%s\n' "$2" >"$work/script"
  : >"$work/out.log"
  setsid "$telvmon" --simulate --simulate-still --config "$work/telvmon.toml" \
    serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
  server=$!
  until_ok 10 grep -q "listening" "$work/out.log"
  until_ok 5 eval '[ -n "$(pgrep -P "$server")" ]'
  guard=$(pgrep -P "$server" | head -1)
}
end_server() {
  kill -KILL "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
  until_ok 5 gone "$guard"
  guard=""
}
curve='[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]'

# The wedged owner, with each way of giving the watchdog its time: NAME|CONFIG HEAD|SCRIPT|
# RELOAD HEAD (written and SIGHUP sent 1 s after the start; empty: none)|the fail-safe value's
# bounds from the wedge, in ms: the watchdog counts from the last heartbeat, which came up to a
# pass (1 s) before the wedge.
cases=(
  "default 5 s||3 hang 0x2c||3500 10000"
  "watchdog = 2 in the file|[control]
watchdog = 2|3 hang 0x2c||800 3500"
  "watchdog = 2 by a reload||4 hang 0x2c|[control]
watchdog = 2|800 3500"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name head script reload bounds <<<"$c"
  bounds=${bounds%$'\n'}
  echo "# a wedged bus owner, the watchdog: $name"
  start_server "$head
$curve" "$script"
  check "the curve's value is written" until_ok 5 has_write_after 0 0x2c 122
  if [ -n "$reload" ]; then
    sleep 1
    printf '%s\n%s\n' "$reload" "$curve" >"$work/telvmon.toml"
    kill -HUP "$server"
    check "  the reload is applied" until_ok 3 grep -q "applied" "$work/out.log"
  fi
  check "  the bus hangs" until_ok 6 has_event hang
  wedged=$(event_ms hang)
  check "  the guard ends serve and writes the fail-safe value" until_ok 12 has_write_after "$wedged" 0x2c 255
  by=$(write_after "$wedged" 0x2c 255)
  check "  the guard wrote it" [ "${by#* }" = "$guard" ]
  took=$((${by%% *} - wedged))
  echo "     wedge -> fail-safe: $took ms"
  check "  within ${bounds% *}-${bounds#* } ms" [ "$took" -ge "${bounds% *}" -a "$took" -le "${bounds#* }" ]
  check "  serve is gone" until_ok 2 gone "$server"
  check "  the guard says so" until_ok 2 grep -q "sent no heartbeat" "$work/err.log"
  end_server
done

echo "# wedged before its first pass (the bus hangs at the first transfer), watchdog = 2"
: >"$log"
printf '[control]\nwatchdog = 2\n%s\n' "$curve" >"$work/telvmon.toml"
echo "0 hang 0x2c" >"$work/script"
setsid "$telvmon" --simulate --simulate-still --config "$work/telvmon.toml" \
  serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
server=$!
until_ok 5 eval '[ -n "$(pgrep -P "$server")" ]'
guard=$(pgrep -P "$server" | head -1)
check "the bus hangs" until_ok 5 has_event hang
wedged=$(event_ms hang)
# The guard allows the start-up 5 s beyond the watchdog before the first heartbeat: a server
# that never finishes a pass is ended all the same.
check "  the guard ends serve and writes the fail-safe value" until_ok 12 has_write_after "$wedged" 0x2c 255
by=$(write_after "$wedged" 0x2c 255)
took=$((${by%% *} - wedged))
echo "     wedge -> fail-safe: $took ms"
check "  after the watchdog and the start-up's grace (6-9 s)" [ "$took" -ge 6000 -a "$took" -le 9000 ]
check "  the guard wrote it" [ "${by#* }" = "$guard" ]
end_server

echo "# a slow bus (20 ms a transfer) with watchdog = 2"
start_server "[control]
watchdog = 2
$curve" "2 latency 0x2c 20"
check "the curve's value is written" until_ok 5 has_write_after 0 0x2c 122
check "  the bus slows down" until_ok 4 has_event latency
slow=$(event_ms latency)
sleep 4
check "  serve runs on" kill -0 "$server"
check "  nothing wrote the fail-safe value" eval "! has_write_after $slow 0x2c 255"
end_server

echo "# SIGTERM with the bus hung (watchdog = 30: the guard's watchdog stays out of it)"
start_server "[control]
watchdog = 30
$curve" "3 hang 0x2c"
check "the curve's value is written" until_ok 5 has_write_after 0 0x2c 122
check "  the bus hangs" until_ok 5 has_event hang
sleep 1
term=$(now_ms)
kill -TERM "$server"
until_ok 5 gone "$server"
gone_ms=$(now_ms)
wait "$server"
status=$?
server=""
echo "     SIGTERM -> serve gone: $((gone_ms - term)) ms (status $status)"
check "  serve is gone within 3 s" [ $((gone_ms - term)) -lt 3000 ]
check "  with status 1" [ "$status" -eq 1 ]
check "  and says why" grep -q "ending without it, the guard writes" "$work/err.log"
check "  the guard writes the fail-safe value" until_ok 3 has_write_after "$term" 0x2c 255
by=$(write_after "$term" 0x2c 255)
check "  the guard did (not serve)" [ "${by#* }" = "$guard" ]
echo "     SIGTERM -> fail-safe (by the guard): $((${by%% *} - term)) ms"
until_ok 5 gone "$guard"
guard=""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
