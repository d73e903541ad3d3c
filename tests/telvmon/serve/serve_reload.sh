#!/usr/bin/env bash
# telvmon serve as a process: it applies its configuration file at the start, SIGHUP applies the
# edited file (only the settings that changed are written; a removed setting goes back to the
# chip's starting limit), a
# change of listen or chips is logged as needing a restart, a file that does not parse or names a
# chip twice is refused with its lines while the settings in force stay, a chip that stops
# answering is logged once, `telvmon --from` reads from it, SIGTERM ends it with status 0, and a
# bad listen address in the file is reported with the file's line.
# Usage: serve_reload.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-reload.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
# until_ok SECONDS COMMAND...
max_in4() {  # the served high limit of in4 on chip 0x2c
  curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" |
    sed -n 's/^telv_voltage_max_volts{chip="0x2c",sensor="in4",label="+12V"} //p'
}
is_max() { [ "$(max_in4)" = "$1" ]; }

printf '[chip.0x2c]\nin4_max = 13.5\n' >"$work/telvmon.toml"
TELVMON_SIM_BUS_LOG=$work/bus.log "$telvmon" --simulate --simulate-silence 0x2d:2 \
  --config "$work/telvmon.toml" serve --listen 127.0.0.1:0 \
  >"$work/out.log" 2>"$work/err.log" &
server=$!
until_ok 10 grep -q "listening" "$work/out.log"
port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/out.log")
check "serve listens on a port of its own choice" [ -n "$port" ]
check "the file's limit is applied at the start" until_ok 5 is_max 13.5

printf '# edited\n[chip.0x2c]\nin4_max = 14\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "SIGHUP applies the edited file" until_ok 5 is_max 14
check "and says so" until_ok 5 grep -q "configuration $work/telvmon.toml applied" "$work/out.log"

printf '[chip.0x2c]\nin4_max = 14\nin4_min = = 1\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a file that does not parse is refused with its line" \
  until_ok 5 grep -q "reload refused, keeping the settings in force: $work/telvmon.toml:3:" "$work/err.log"
check "and the settings in force stay" is_max 14

printf '[chip.0x2c]\nin4_max = 12.5\n[chip.44]\ndac = 1\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a chip named twice is refused, naming both lines" until_ok 5 grep -q \
  "refused.*telvmon.toml:3: chip.44: chip 0x2c is already configured as chip.0x2c at line 1" \
  "$work/err.log"
check "and the settings in force stay" is_max 14

printf '[chip.0x2c]\nin4_min = 14\nin4_max = 13\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a min above its max is refused at reload with the file's line, as set refuses it" \
  until_ok 5 grep -q "refused.*telvmon.toml:3: in4_min = 14 is not below in4_max = 13" "$work/err.log"
check "and the settings in force stay" is_max 14

# Reloads: a burst of SIGHUPs is one reload at most a second; an unchanged file is not applied
# again; a file caught half-written is not applied until it holds still for 200 ms.
applied() { grep -c "configuration $work/telvmon.toml applied" "$work/out.log"; }
printf '[chip.0x2c]\nin4_max = 14.5\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a changed file is applied" until_ok 5 is_max 14.5
sleep 1.2
before=$(applied)
start=$(date +%s%N)
for _ in $(seq 200); do kill -HUP "$server"; sleep 0.01; done
sleep 1.5
took=$((($(date +%s%N) - start) / 1000000000 + 1))  # whole seconds, rounded up
check "200 SIGHUPs in about 2 s with the file unchanged apply nothing" [ "$(applied)" = "$before" ]
unchanged=$(grep -c "is unchanged; nothing applied" "$work/err.log")
check "and are taken as at most one reload a second ($unchanged in about $took s)" \
  test "$unchanged" -ge 1 -a "$unchanged" -le "$took"
refusals=$(grep -c "reload refused" "$work/err.log")
printf '[chip.0x2c]\nin4_max = ' >"$work/telvmon.toml"
kill -HUP "$server"
sleep 0.15
printf '[chip.0x2c]\nin4_max = 14\n' >"$work/telvmon.toml"
check "a file caught half-written is applied once whole" until_ok 5 is_max 14
check "and its half was never tried" [ "$(grep -c "reload refused" "$work/err.log")" = "$refusals" ]

# A reload writes only the settings that changed: the simulated bus's writes after a mark.
# (Chip 0x2d, silenced, gets its settings again whenever it seems to answer: not the reload's.)
writes_since() {
  tail -n +"$(($1 + 1))" "$work/bus.log" | awk '$3 == "W" && $4 == "0x2c" {print $4, $5, $6}'
}
sleep 1.2
mark=$(wc -l <"$work/bus.log")
count=$(applied)
printf '# the same settings\n[chip.0x2c]\nin4_max = 14.0\n' >"$work/telvmon.toml"
kill -HUP "$server"
applied_since() { [ "$(applied)" -gt "$1" ]; }
check "a file of other bytes and the same settings is applied" until_ok 5 applied_since "$count"
sleep 1.2
check "and writes nothing" [ -z "$(writes_since "$mark")" ]
mark=$(wc -l <"$work/bus.log")
printf '# the same settings\n[chip.0x2c]\nin4_max = 14.5\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a reload that changes one limit" until_ok 5 is_max 14.5
check "writes that one register only" [ "$(writes_since "$mark")" = "0x2c 0x33 232" ]

# The simulated demo's own limit for +12V (13.2 V, held as 13.1875 and shown to the millivolt) is where a removed in4_max
# goes back to.
printf 'listen = "127.0.0.1:1"\nchips = [0x2c]\n[chip.0x2c]\nin0_min = 2.5\n' >"$work/telvmon.toml"
kill -HUP "$server"
check "a setting removed from the file goes back to its starting value" until_ok 5 is_max 13.188
check "a new listen address is logged as needing a restart" grep -q \
  "listen changed to '127.0.0.1:1'; not applied: it takes effect when the server is restarted" \
  "$work/err.log"
check "and so are new chips" grep -q "chips changed to '0x2c'; not applied" "$work/err.log"
check "a chip that stops answering is logged" \
  until_ok 8 grep -q "chip 0x2d stopped answering: TelvStatusGet failed" "$work/err.log"
sleep 2

"$telvmon" --from "http://127.0.0.1:$port" --chip 0x2c >"$work/from.txt" 2>&1
check "telvmon --from reads the server's chips" grep -q "in4 +12V: .*max = +13.19 V" "$work/from.txt"
"$telvmon" --from "http://127.0.0.1:$port" --json >"$work/from.json"
check "telvmon --from --json is the server's /json" \
  grep -q '"adapter":"simulated SMBus host (--simulate) via http://127.0.0.1:'"$port"'"' "$work/from.json"

kill -TERM "$server"
wait "$server"
status=$?
server=""
check "SIGTERM ends the server with status 0" [ "$status" -eq 0 ]
check "after saying how many requests it served" grep -q "stopped after [0-9]* requests" "$work/out.log"
check "the silent chip was logged once in all" \
  [ "$(grep -c "chip 0x2d stopped answering" "$work/err.log")" -eq 1 ]

printf '# serve\nlisten = "127.0.0.1:99999"\n' >"$work/bad.toml"
timeout 20 "$telvmon" --simulate --config "$work/bad.toml" serve >/dev/null 2>"$work/bad.log"
status=$?
check "a listen that is no address and port is refused with the file's line" \
  grep -q "^telvmon: $work/bad.toml:2: listen: '127.0.0.1:99999' is not ADDRESS:PORT" "$work/bad.log"
check "and serve ends with status 1" [ "$status" -eq 1 ]
# An address of no interface here: well formed, but it cannot be bound (nothing is sent to it).
printf '# serve\n\nlisten = "192.0.2.1:9781"\n' >"$work/bad.toml"
timeout 20 "$telvmon" --simulate --config "$work/bad.toml" serve >/dev/null 2>"$work/bad.log"
status=$?
check "a listen address that cannot be bound is reported with the file's line" \
  grep -q "^telvmon serve: $work/bad.toml:3: listen: " "$work/bad.log"
check "and serve ends with status 1" [ "$status" -eq 1 ]
[ "$failed" -eq 0 ]
