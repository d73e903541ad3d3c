#!/usr/bin/env bash
# One reader of the adapter at a time: a one-shot telvmon that finds the adapter held reads
# through the running server at its configuration's `listen`; without a server it waits up to 3 s
# for the adapter (and reads once the holder has gone) and then fails, naming the pid and the
# command that hold it (with --json, as a JSON object with an `error` member). The processes
# contend for a simulated adapter whose node is a lock file (TELVMON_SIM_ADAPTER_LOCK), held with
# flock as the library holds an i2c-dev node.
# Usage: one_reader.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-onereader.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
export TELVMON_SIM_ADAPTER_LOCK=$work/i2c-sim
# The lock file is held: its inode is in the kernel's table of locks.
held() {
  [ -e "$TELVMON_SIM_ADAPTER_LOCK" ] &&
    grep -q ":$(stat -c %i "$TELVMON_SIM_ADAPTER_LOCK") " /proc/locks
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
printf 'listen = "127.0.0.1:%s"\n' "$port" >"$work/telvmon.toml"

# A server holds the adapter: the readings come from it.
"$telvmon" --simulate --config "$work/telvmon.toml" serve >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
check "serve listens" until_ok 15 grep -q "listening" "$work/serve.out"
"$telvmon" --simulate --config "$work/telvmon.toml" --once --json >"$work/via.json" 2>"$work/via.err"
check_status "a one-shot run beside serve reads through it" $? "$(cat "$work/via.err")"
check "its JSON has the four chips" \
  [ "$(grep -o '"chip":"0x2[c-f]"' "$work/via.json" | sort -u | wc -l)" = 4 ]
"$telvmon" --simulate --config "$work/telvmon.toml" --once >"$work/via.txt" 2>"$work/via.err"
check_status "so does a text run" $? "$(cat "$work/via.err")"
kill "${pids[0]}" && wait "${pids[0]}" 2>/dev/null
pids=()

# No server (nothing listens at the file's address): a holder that lets go within 3 s.
flock "$TELVMON_SIM_ADAPTER_LOCK" sleep 1 &
pids+=($!)
until_ok 5 held
start=$(date +%s%N)
"$telvmon" --simulate --config "$work/telvmon.toml" --once --json >"$work/waited.json" 2>"$work/waited.err"
status=$?
ms=$((($(date +%s%N) - start) / 1000000))
check_status "a run waits for a holder that ends within 3 s, and reads (${ms} ms)" "$status" \
  "$(cat "$work/waited.err")"
check "after the holder let go (at least 0.7 s)" [ "$ms" -ge 700 ]
check "its JSON has the four chips" \
  [ "$(grep -o '"chip":"0x2[c-f]"' "$work/waited.json" | sort -u | wc -l)" = 4 ]
wait "${pids[0]}"
pids=()

# A holder that stays, another telvmon: the run fails after 3 s and names it.
"$telvmon" --simulate --watch 1 >/dev/null 2>&1 &
holder=$!
pids+=("$holder")
until_ok 10 held
start=$(date +%s%N)
"$telvmon" --simulate --config "$work/telvmon.toml" --once >"$work/held.txt" 2>"$work/held.err"
status=$?
ms=$((($(date +%s%N) - start) / 1000000))
check "a run beside a holder that stays fails (${ms} ms)" [ "$status" -eq 1 ]
check "after waiting 3 s" [ "$ms" -ge 3000 ]
check "naming the holder's pid and command" \
  grep -q "held by pid $holder ($telvmon --simulate --watch 1)" "$work/held.err"
check "and that no server answers at the file's address" grep -q "no server answers.*$port" "$work/held.err"
"$telvmon" --simulate --config "$work/telvmon.toml" --once --json >"$work/held.json" 2>/dev/null
status=$?
check "with --json too" [ "$status" -eq 1 ]
check "the failure is a JSON object with an error member naming the holder" \
  python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); sys.exit(not ("pid " + sys.argv[2]) in o["error"])' \
  "$work/held.json" "$holder"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
