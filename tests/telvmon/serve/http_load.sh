#!/usr/bin/env bash
# telvmon serve --simulate as a process, on a free loopback port, under the hostile crowd of
# telvmon_http_load; then its listen backlog as the kernel reports it (ss), and SIGTERM ends it
# with status 0. Raises the soft limit of open files to the hard one for both (a thousand
# sockets and more). Prints the figures and how long it took.
# Usage: http_load.sh TELVMON TELVMON_HTTP_LOAD
set -uo pipefail
telvmon=$1
load=$2
started=$SECONDS
work=$(mktemp -d /tmp/telvmon-http-load.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$work/telvmon.toml"
"$telvmon" --simulate --config "$work/telvmon.toml" serve --listen "127.0.0.1:$port" \
  >"$work/serve.log" 2>&1 &
server=$!
failed=0
for _ in $(seq 50); do
  curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$port/metrics" && break
  sleep 0.2
done

# The listen queue: for a listening socket, ss shows its length as Send-Q.
backlog=$(ss -Hltn "sport = :$port" | awk '{print $3}')
if [ -n "$backlog" ] && [ "$backlog" -ge 1024 ]; then echo "ok   listen backlog $backlog (at least 1024)"
else echo "FAIL listen backlog '$backlog' (at least 1024)"; failed=1; fi

"$load" "$port" "$server" || failed=1

kill -TERM "$server"
wait "$server"
rc=$?
server=""
if [ $rc -eq 0 ]; then echo "ok   SIGTERM ends serve with status 0"
else echo "FAIL serve ended with status $rc"; cat "$work/serve.log"; failed=1; fi
echo "http_load.sh: $((SECONDS - started)) s"
exit $failed
