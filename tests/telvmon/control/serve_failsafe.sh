#!/usr/bin/env bash
# Fan control in telvmon serve as a process, on simulated chips whose DAC writes are logged with
# the writing process and the time (TELVMON_SIM_DAC_LOG): the curve's value is written and served
# in /metrics, /json and --from; `set dac` is refused on a driven DAC; the fail-safe value is
# written, and how long it took is printed, when the source stops answering, when a reload
# removes the section, on SIGTERM and SIGINT (by the server), and after SIGKILL (by the guard
# process, within 2 s); `telvmon failsafe` writes every fail-safe value.
# Usage: serve_failsafe.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-failsafe.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  # The guard of a killed server ends by itself once it has written; wait for it here.
  for _ in $(seq 50); do pgrep -f "$work" >/dev/null || break; sleep 0.1; done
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
metric() {  # metric NAME CHIP
  curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" |
    sed -n "s/^$1{chip=\"$2\",source=\"0x[0-9a-f]*\"} //p"
}
is_metric() { [ "$(metric "$1" "$2")" = "$3" ]; }
start_server() {  # start_server EXTRA-OPTIONS...
  : >"$work/out.log"
  "$telvmon" --simulate --simulate-still "$@" --config "$work/telvmon.toml" \
    serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
  server=$!
  until_ok 10 grep -q "listening" "$work/out.log"
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
}
# Reports how long a fail-safe path took: from START to the write, which PID_TEST accepts.
took() {  # took NAME START CHIP VALUE
  local write
  write=$(write_after "$2" "$3" "$4")
  if [ -n "$write" ]; then echo "     $1: $(( ${write%% *} - $2 )) ms"; else echo "     $1: not seen"; fi
}

# Chip 0x2c at a still 40 degrees C drives its own DAC; 0x2d's DAC follows 0x2e, which stops
# answering 4 s after the start.
cat >"$work/telvmon.toml" <<'TOML'
[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]
hysteresis = 3

[control.0x2d]
source = "0x2e"
curve = [[30, 64], [50, 160], [70, 240]]
failsafe = 250
TOML
start=$(now_ms)
start_server --simulate-silence 0x2e:4
check "serve listens" [ -n "$port" ]
# f(40 + 3) = 126.4 on 0x2c; 0x2e reads 42: f(45) = 136 on 0x2d.
check "the curve's value is written to the DAC" until_ok 5 has_write_after "$start" 0x2c 126
check "telv_dac_value" until_ok 5 is_metric telv_dac_value 0x2c 126
check "telv_control_target: the curve at 40 degrees C" is_metric telv_control_target 0x2c 112
check "telv_control_failsafe 0 while in control" is_metric telv_control_failsafe 0x2c 0
check "/json has the control state" eval "curl -sf 'http://127.0.0.1:$port/json' |
  grep -q '\"control\":\[{\"chip\":\"0x2c\",\"source\":\"0x2c\",\"dac\":126,\"failsafe\":false,\"target\":112'"
check "--from shows it" eval "'$telvmon' --from 'http://127.0.0.1:$port' | grep -q '^DAC 0x2c: 126  (curve 112.0'"
"$telvmon" --simulate --config "$work/telvmon.toml" set dac 100 >"$work/set.out" 2>&1
check "set dac is refused on a driven DAC" [ $? -eq 1 ]
check "  and says why" grep -q "set dac: the DAC of 0x2c is controlled by 'telvmon serve' through \[control.0x2c\] at $work/telvmon.toml:1" "$work/set.out"

silence=""
until_ok 8 grep -q " silence 0x2e" "$log" && silence=$(awk '$3 == "silence" {print $1; exit}' "$log")
check "the source stops answering" [ -n "$silence" ]
check "its DAC goes to the fail-safe value" until_ok 3 has_write_after "$silence" 0x2d 250
took "source read fails -> fail-safe" "$silence" 0x2d 250
by=$(write_after "$silence" 0x2d 250)
check "  within 2 s" [ -n "$by" ] && [ $(( ${by%% *} - silence )) -lt 2000 ]
check "telv_control_failsafe 1" until_ok 3 is_metric telv_control_failsafe 0x2d 1
check "and the log says why" grep -q "0x2d: DAC to its fail-safe value 250: source 0x2e" "$work/err.log"

printf '[control.0x2d]\nsource = "0x2e"\ncurve = [[30, 64], [50, 160], [70, 240]]\nfailsafe = 250\n' \
  >"$work/telvmon.toml"
hup=$(now_ms)
kill -HUP "$server"
check "a reload that removes a section writes its fail-safe value" \
  until_ok 3 has_write_after "$hup" 0x2c 255
took "reload removing the section -> fail-safe" "$hup" 0x2c 255

term=$(now_ms)
kill -TERM "$server"
wait "$server"
status=$?
server=""
check "SIGTERM ends serve with status 0" [ "$status" -eq 0 ]
check "after writing the fail-safe value of the DAC it still drives" has_write_after "$term" 0x2d 250
took "SIGTERM -> fail-safe (by the server)" "$term" 0x2d 250
sleep 0.5
check "  and the guard wrote nothing" [ "$(awk -v t="$term" '$1 >= t' "$log" | wc -l)" -eq 1 ]

# SIGINT (Ctrl-C) the same way, on a file with both sections again.
cat >"$work/telvmon.toml" <<'TOML'
[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]
TOML
start=$(now_ms)
start_server
until_ok 5 has_write_after "$start" 0x2c 122  # f(40 + 2)
int=$(now_ms)
kill -INT "$server"
wait "$server"
status=$?
server=""
check "SIGINT ends serve with status 0 after writing the fail-safe value" \
  eval "[ $status -eq 0 ] && has_write_after $int 0x2c 255"
took "SIGINT -> fail-safe (by the server)" "$int" 0x2c 255

# SIGKILL: the server cannot write; its guard does, within 2 s.
start=$(now_ms)
start_server
worker=$server
check "the curve's value before the kill" until_ok 5 has_write_after "$start" 0x2c 122
kill_ms=$(now_ms)
kill -KILL "$server"
wait "$server" 2>/dev/null
server=""
check "after SIGKILL the guard writes the fail-safe value" until_ok 3 has_write_after "$kill_ms" 0x2c 255
by=$(write_after "$kill_ms" 0x2c 255)
check "  from a process other than the killed server" [ -n "$by" ] && [ "${by#* }" != "$worker" ]
check "  within 2 s" [ -n "$by" ] && [ $(( ${by%% *} - kill_ms )) -lt 2000 ]
took "SIGKILL of the server -> fail-safe (by the guard)" "$kill_ms" 0x2c 255
check "  and says so" until_ok 2 grep -q "telvmon guard: the server (pid $worker) ended without writing" "$work/err.log"

# telvmon failsafe, as a service manager's stop hook runs it.
cat >"$work/telvmon.toml" <<'TOML'
[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]
[control.0x2f]
curve = [[30, 64], [50, 160], [70, 200]]
failsafe = 210
TOML
before=$(now_ms)
"$telvmon" --simulate --config "$work/telvmon.toml" failsafe >"$work/failsafe.out" 2>&1
check "telvmon failsafe exits 0" [ $? -eq 0 ]
check "  having written every fail-safe value" eval "has_write_after $before 0x2c 255 && has_write_after $before 0x2f 210"
check "  and says so" grep -q "0x2f: DAC set to its fail-safe value 210" "$work/failsafe.out"

[ "$failed" -eq 0 ]
