#!/usr/bin/env bash
# telvmon serve --simulate as a process, on a free loopback port, under the hostile crowd of
# telvmon_http_load; then its listen backlog as the kernel reports it (ss), and SIGTERM ends it
# with status 0. Raises the soft limit of open files to the hard one for both (a thousand
# sockets and more). Then a second server with only 48 descriptors, held to it by 60 idle
# connections: accepts fail (out of descriptors), idle connections give theirs up, a scrape
# still gets in, and the failures are counted on /metrics and logged in one line. Prints the
# figures and how long it took.
# Usage: http_load.sh TELVMON TELVMON_HTTP_LOAD
set -uo pipefail
telvmon=$1
load=$2
started=$SECONDS
work=$(mktemp -d /tmp/telvmon-http-load.XXXXXX)
server=""
server2=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "$server2" ] && kill "$server2" 2>/dev/null && wait "$server2" 2>/dev/null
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
# Out of descriptors: 48 for the whole process, 60 idle connections from 127.0.0.2.
port2=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(ulimit -n 48; exec "$telvmon" --simulate --config "$work/telvmon.toml" serve \
  --listen "127.0.0.1:$port2" >"$work/serve2.log" 2>&1) &
server2=$!
for _ in $(seq 50); do
  curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$port2/metrics" && break
  sleep 0.2
done
scraped=$(python3 - "$port2" <<'EOF'
import socket, subprocess, sys, time
port = int(sys.argv[1])
held = []
for _ in range(60):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=2,
                                             source_address=("127.0.0.2", 0)))
    except OSError:
        pass
time.sleep(1)
took = time.monotonic()
code = subprocess.run(["curl", "-s", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://127.0.0.1:%d/metrics" % port], capture_output=True, text=True).stdout
print(code, "%.0f" % ((time.monotonic() - took) * 1000))
for s in held:
    s.close()
EOF
)
sleep 3
failed_accepts=$(curl -s --max-time 2 "http://127.0.0.1:$port2/metrics" |
  sed -n 's/^telv_http_connections_refused_total{reason="accept_error"} //p')
lines=$(grep -c "failed accepts" "$work/serve2.log")
if [ "${scraped%% *}" = 200 ] && [ "${failed_accepts:-0}" -gt 0 ] && [ "$lines" -eq 1 ]; then
  echo "ok   out of descriptors: a scrape answered in ${scraped#* } ms beside 60 idle connections; $failed_accepts failed accepts counted, logged in $lines line"
else
  echo "FAIL out of descriptors: scrape '$scraped' (status, ms), failed accepts '$failed_accepts', $lines log lines"
  cat "$work/serve2.log"
  failed=1
fi
kill -TERM "$server2"; wait "$server2"; server2=""

echo "http_load.sh: $((SECONDS - started)) s"
exit $failed
