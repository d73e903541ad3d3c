#!/usr/bin/env bash
# telvmon serve under systemd's notification protocol, against a small listener on an AF_UNIX
# datagram socket (python3): NOTIFY_SOCKET as a path and in the abstract namespace ('@'). READY=1
# arrives once serve listens; with WATCHDOG_USEC, WATCHDOG=1 arrives after each pass and stops
# when the bus hangs (TELVMON_SIM_SCRIPT "hang" at 4 s; watchdog = 30 keeps the guard out of it);
# without WATCHDOG_USEC, or with WATCHDOG_PID naming another process, no WATCHDOG=1 is sent;
# SIGTERM sends STOPPING=1.
# Usage: serve_notify.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-notify.XXXXXX)
server=""
guard=""
listener=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "$guard" ] && kill -KILL "$guard" 2>/dev/null
  [ -n "$listener" ] && kill -KILL "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
now_ms() { date +%s%3N; }
export TELVMON_SIM_DAC_LOG=$work/dac.log
export TELVMON_SIM_SCRIPT=$work/script
echo "4 hang 0x2c" >"$work/script"
cat >"$work/telvmon.toml" <<'EOF'
[control]
watchdog = 30

[control.0x2c]
curve = [[30, 64], [50, 160], [70, 255]]
EOF
# The listener: each datagram on a line of its own, "<ms> <text>".
cat >"$work/listen.py" <<'EOF'
import socket, sys, time
where, out = sys.argv[1], open(sys.argv[2], "a", buffering=1)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + where[1:] if where.startswith("@") else where)
print("bound", file=out)
while True:
    text = s.recv(4096).decode(errors="replace").replace("\n", " ")
    print(int(time.time() * 1000), text, file=out)
EOF
got=$work/got.log
count_after() { awk -v t="$1" -v w="$2" '$1 >= t && $2 == w' "$got" | wc -l; }
hang_ms() { awk '$3 == "script:hang" {print $1; exit}' "$work/dac.log" 2>/dev/null; }

# NAME|NOTIFY_SOCKET|WATCHDOG_USEC (empty: unset)|WATCHDOG_PID (empty: unset; "other": not serve's)
cases=(
  "a path, with a watchdog|$work/notify.sock|2000000|"
  "the abstract namespace, with a watchdog|@telvmon-notify-$$|2000000|"
  "a path, no WATCHDOG_USEC|$work/notify.sock||"
  "WATCHDOG_PID of another process|$work/notify.sock|2000000|other"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name socket usec pid <<<"$c"
  echo "# NOTIFY_SOCKET: $name"
  rm -f "$work/notify.sock" "$work/dac.log"
  : >"$got"
  python3 "$work/listen.py" "$socket" "$got" &
  listener=$!
  check "the listener is bound" until_ok 5 grep -q bound "$got"
  env_args=(NOTIFY_SOCKET="$socket")
  [ -n "$usec" ] && env_args+=(WATCHDOG_USEC="$usec")
  [ "$pid" = other ] && env_args+=(WATCHDOG_PID=1)
  start=$(now_ms)
  env "${env_args[@]}" setsid "$telvmon" --simulate --simulate-still --config "$work/telvmon.toml" \
    serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
  server=$!
  until_ok 5 eval '[ -n "$(pgrep -P "$server")" ]'
  guard=$(pgrep -P "$server" | head -1)
  check "READY=1 arrives" until_ok 5 grep -q " READY=1\$" "$got"
  ready=$(awk '$2 == "READY=1" {print $1; exit}' "$got")
  echo "     start -> READY=1: $((ready - start)) ms"
  check "  the bus hangs" until_ok 7 eval '[ -n "$(hang_ms)" ]'
  hang=$(hang_ms)
  before=$(count_after 0 WATCHDOG=1)
  if [ -n "$usec" ] && [ -z "$pid" ]; then
    check "  WATCHDOG=1 arrives repeatedly before the hang ($before)" [ "$before" -ge 2 ]
    sleep 2.5
    after=$(count_after $((hang + 1100)) WATCHDOG=1)
    last=$(awk '$2 == "WATCHDOG=1" {t = $1} END {print t}' "$got")
    echo "     the last WATCHDOG=1: $((hang - last)) ms before the hang"
    check "  and stops once the bus hangs (none from 1.1 s after it: $after)" [ "$after" -eq 0 ]
  else
    sleep 1
    check "  no WATCHDOG=1 ($before)" [ "$before" -eq 0 ]
  fi
  kill -TERM "$server"
  wait "$server" 2>/dev/null
  server=""
  check "  STOPPING=1 at SIGTERM" until_ok 2 grep -q " STOPPING=1\$" "$got"
  until_ok 5 eval '! kill -0 "$guard" 2>/dev/null'
  guard=""
  kill -KILL "$listener"
  wait "$listener" 2>/dev/null
  listener=""
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
