#!/usr/bin/env bash
# The guard process of telvmon serve stays: its loss is noticed, logged once and a new guard
# started, which writes the fail-safe value when serve is killed after; a reload that adds the
# first [control] section starts a guard; a signal to serve's whole process group (SIGQUIT,
# SIGUSR1, SIGALRM) ends serve but not its guard, which writes; a serve stopped with SIGSTOP
# sends no heartbeat: the guard ends it and writes. Each prints the time from the kill
# to the fail-safe write (chip 0x2c at a still 40 degrees C, curve [[30,64],[50,160],[70,255]]).
# Usage: serve_guard.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-guard.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  for _ in $(seq 50); do pgrep -f "$work" >/dev/null || break; sleep 0.1; done
  pkill -KILL -f "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
log=$work/dac.log
export TELVMON_SIM_DAC_LOG=$log
# shellcheck source=tests/telvmon/control/dac_log.sh
source "$(dirname "$0")/dac_log.sh"
has_write_after() { [ -n "$(write_after "$@")" ]; }
took() {  # took NAME START CHIP VALUE
  local write
  write=$(write_after "$2" "$3" "$4")
  if [ -n "$write" ]; then echo "     $1: $((${write%% *} - $2)) ms"; else echo "     $1: not seen"; fi
}
guard_of() { pgrep -P "$1" | head -1; }
metric() { curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" | sed -n "s/^$1 //p"; }
start_server() {  # start_server: serve in a session (and process group) of its own
  : >"$work/out.log"
  setsid "$telvmon" --simulate --simulate-still --config "$work/telvmon.toml" \
    serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
  server=$!
  until_ok 10 grep -q "listening" "$work/out.log"
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
}
kill_server() {  # kill_server SIGNAL: to serve alone
  kill "-$1" "$server"
  wait "$server" 2>/dev/null
  server=""
}
control='[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]'

echo "# the guard killed (an OOM kill, say), then serve killed"
echo "$control" >"$work/telvmon.toml"
start=$(now_ms)
start_server
check "the curve's value is written" until_ok 5 has_write_after "$start" 0x2c 122
check "telv_control_guard_up 1" eval '[ "$(metric telv_control_guard_up)" = 1 ]'
guard=$(guard_of "$server")
check "a guard runs" [ -n "$guard" ]
lost=$(now_ms)
kill -KILL "$guard"
check "its loss is logged within 2 s" until_ok 2 grep -q "the guard process has ended" "$work/err.log"
echo "     guard killed -> noticed: $(($(now_ms) - lost)) ms (or less)"
check "  and a new guard runs" until_ok 2 eval '[ -n "$(guard_of "$server")" ] && [ "$(guard_of "$server")" != "$guard" ]'
check "  the DAC was held at its fail-safe value meanwhile" has_write_after "$lost" 0x2c 255
check "  logged once" eval '[ "$(grep -c "the guard process has ended" "$work/err.log")" -eq 1 ]'
sleep 1.2
kill_ms=$(now_ms)
kill_server KILL
check "serve killed after: the new guard writes the fail-safe value" until_ok 3 has_write_after "$kill_ms" 0x2c 255
took "guard killed, then serve killed -> fail-safe" "$kill_ms" 0x2c 255

echo "# control added by a reload, then serve killed"
: >"$work/telvmon.toml"
start_server
check "no guard without control" eval '[ -z "$(guard_of "$server")" ]'
echo "$control" >"$work/telvmon.toml"
hup=$(now_ms)
kill -HUP "$server"
check "the reload starts control" until_ok 5 has_write_after "$hup" 0x2c 122
check "  and a guard" until_ok 2 eval '[ -n "$(guard_of "$server")" ]'
kill_ms=$(now_ms)
kill_server KILL
check "serve killed: the guard writes the fail-safe value" until_ok 3 has_write_after "$kill_ms" 0x2c 255
took "control added by a reload, then serve killed -> fail-safe" "$kill_ms" 0x2c 255

for sig in QUIT USR1 ALRM; do
  echo "# SIG$sig to serve's process group"
  echo "$control" >"$work/telvmon.toml"
  start=$(now_ms)
  start_server
  until_ok 5 has_write_after "$start" 0x2c 122
  guard=$(guard_of "$server")
  sent=$(now_ms)
  kill "-$sig" -- "-$server"
  sleep 0.5
  check "SIG$sig to the group: the guard still runs" kill -0 "$guard"
  # serve may block the signal (it holds SIGQUIT while it renames a file) or die of it; the guard
  # writes once serve is gone either way.
  if kill -0 "$server" 2>/dev/null; then
    sent=$(now_ms)
    kill_server KILL
  else
    wait "$server" 2>/dev/null
    server=""
  fi
  check "  and writes the fail-safe value once serve is gone" until_ok 3 has_write_after "$sent" 0x2c 255
  by=$(write_after "$sent" 0x2c 255)
  check "  the guard did (not serve)" [ -n "$by" ] && [ "${by#* }" = "$guard" ]
  took "SIG$sig to the process group -> fail-safe" "$sent" 0x2c 255
done

echo "# serve stopped (SIGSTOP): no heartbeat reaches the guard"
echo "$control" >"$work/telvmon.toml"
start=$(now_ms)
start_server
until_ok 5 has_write_after "$start" 0x2c 122
guard=$(guard_of "$server")
stopped=$(now_ms)
kill -STOP "$server"
check "the guard ends the stopped serve and writes the fail-safe value within 10 s" \
  until_ok 10 has_write_after "$stopped" 0x2c 255
by=$(write_after "$stopped" 0x2c 255)
check "  the guard did" [ -n "$by" ] && [ "${by#* }" = "$guard" ]
took "serve stopped (SIGSTOP) -> fail-safe (by the guard's watchdog)" "$stopped" 0x2c 255
check "  and says so" until_ok 2 grep -q "sent no heartbeat" "$work/err.log"
kill -CONT "$server" 2>/dev/null
kill_server KILL

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
