#!/usr/bin/env bash
# telvmon serve without its adapter (a node that does not exist yet) keeps running: /metrics
# answers with telv_chip_up 0 for each chip and the open's error as the last result, the missing
# adapter is logged once though it is tried again every 5 s, and SIGTERM ends it with status 0.
# Usage: serve_no_adapter.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-noadapter.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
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
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
