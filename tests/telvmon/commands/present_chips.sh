#!/usr/bin/env bash
# Present chips only: without a `chips` list (or --chip) telvmon and serve use the addresses where
# a chip answers; an absent chip (here the simulated 0x2d, silent from the start) is no error, has
# no block and no telv_chip_up series. A chip that --chip or `chips` names and that does not answer
# stays an error and up 0.
# Usage: present_chips.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-present.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
run() { "$telvmon" --simulate --simulate-still --simulate-silence 0x2d:0 "$@"; }

: >"$work/none.toml"
printf 'chips = [0x2c, 0x2d]\n' >"$work/listed.toml"

run --config "$work/none.toml" >"$work/out" 2>"$work/err"
status=$?
check "without a chips list an absent chip is no error (status 0)" [ "$status" -eq 0 ]
check "and has no block, the three others have theirs" \
  bash -c "[ \"\$(grep -c '^lm81-' '$work/out')\" = 3 ] && ! grep -q 2d '$work/out'"
check "and nothing on stderr" [ ! -s "$work/err" ]
run --config "$work/none.toml" --json >"$work/json" 2>/dev/null
check "--json lists the three present chips" \
  python3 -c "import json,sys; d=json.load(open('$work/json')); s=json.dumps(d); sys.exit(not ('0x2d' not in s and '0x2c' in s and '0x2f' in s))"

run --config "$work/listed.toml" >"$work/out" 2>"$work/err"
check "a chip the file lists that does not answer is an error (status 1)" [ $? -eq 1 ]
run --config "$work/none.toml" --chip 0x2d >/dev/null 2>&1
check "a chip --chip names that does not answer is an error (status 1)" [ $? -eq 1 ]

metrics() { curl -sf --max-time 2 "http://127.0.0.1:$port/metrics"; }
serve() {  # serve CONFIG: starts a server; sets $server and $port
  "$telvmon" --simulate --simulate-still --simulate-silence 0x2d:0 --config "$1" serve \
    --listen 127.0.0.1:0 >"$work/serve.log" 2>"$work/serve.err" &
  server=$!
  until_ok 10 grep -q "listening" "$work/serve.log"
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/serve.log")
}
stop() { kill "$server"; wait "$server" 2>/dev/null; server=""; }
serve "$work/none.toml"
metrics >"$work/metrics"
check "serve without a chips list: telv_chip_up only for the three present chips" \
  [ "$(grep '^telv_chip_up' "$work/metrics" | sort | tr '\n' ' ')" = \
  'telv_chip_up{chip="0x2c"} 1 telv_chip_up{chip="0x2e"} 1 telv_chip_up{chip="0x2f"} 1 ' ]
check "and logs nothing about the absent chip" bash -c "! grep -q 0x2d '$work/serve.err'"
stop
serve "$work/listed.toml"
metrics >"$work/metrics"
check "serve with 0x2d listed: its telv_chip_up is 0" grep -qx 'telv_chip_up{chip="0x2d"} 0' "$work/metrics"
stop

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
