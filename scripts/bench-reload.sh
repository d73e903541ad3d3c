#!/usr/bin/env bash
# The bus traffic of telvmon serve's reloads: serve --simulate with a configuration that sets
# limits on each of the four chips and drives one DAC, the simulated bus's transfers counted
# (TELVMON_SIM_BUS_LOG), in transfers a second: idle for SECONDS; over the 3 s from the first of
# 200 SIGHUPs sent in 2 s with the file unchanged; and the same with the file rewritten before
# each SIGHUP with the same settings and a different comment. Prints a Markdown table.
# Usage: scripts/bench-reload.sh TELVMON [SECONDS]
set -euo pipefail
telvmon=$1
seconds=${2:-5}
work=$(mktemp -d /tmp/telvmon-bench-reload.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
config() {  # config COMMENT
  printf '# %s\n' "$1"
  for chip in 2c 2d 2e 2f; do
    printf '[chip.0x%s]\nin4_max = 13.5\nin1_min = 2.43\ntemp1_max = 65\nfan1_min = 1500\n' "$chip"
  done
  printf '[control.0x2c]\ncurve = [[30, 64], [50, 160], [70, 255]]\nfailsafe = 255\n'
}
config start >"$work/telvmon.toml"
TELVMON_SIM_BUS_LOG=$work/bus.log "$telvmon" --simulate --config "$work/telvmon.toml" \
  serve --listen 127.0.0.1:0 >"$work/out.log" 2>"$work/err.log" &
server=$!
for _ in $(seq 200); do grep -q listening "$work/out.log" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$work/out.log" || { cat "$work/err.log"; exit 1; }
sleep 3  # past the start's programming and the first reads
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# count FROM_MS TO_MS [W]: transfers (or writes only) the bus log has in [FROM, TO).
count() {
  awk -v from="$1" -v to="$2" -v only="${3:-}" \
    '$1 >= from && $1 < to && (only == "" || $3 == only) {n++} END {print n + 0}' "$work/bus.log"
}
rate() { awk -v n="$1" -v ms="$2" 'BEGIN {printf "%.1f", n * 1000 / ms}'; }
start=$(now_ms)
sleep "$seconds"
end=$(now_ms)
idle=$(rate "$(count "$start" "$end")" $((end - start)))
idle_w=$(rate "$(count "$start" "$end" W)" $((end - start)))
hups() {  # hups same|rewrite: 200 SIGHUPs in 2 s; the rate over 3 s from the first
  local from to
  config start >"$work/start.toml"
  from=$(now_ms)
  # One process sends them all on time (a kill and a sleep forked 200 times lag on a busy
  # machine); a rewrite is a new file of the same settings, the comment changed, moved in place.
  python3 - "$server" "$1" "$work/start.toml" "$work/telvmon.toml" <<'PY'
import os, signal, sys, time
pid, mode, template, path = int(sys.argv[1]), sys.argv[2], open(sys.argv[3]).read(), sys.argv[4]
start = time.monotonic()
for i in range(200):
    if mode == "rewrite":
        with open(path + ".new", "w") as f:
            f.write(template.replace("# start", "# rewrite %d" % i, 1))
        os.replace(path + ".new", path)
    os.kill(pid, signal.SIGHUP)
    time.sleep(max(0, start + (i + 1) * 0.01 - time.monotonic()))
PY
  sleep "$(awk -v f="$from" -v n="$(now_ms)" 'BEGIN {s = 3 - (n - f) / 1000; print (s > 0 ? s : 0)}')"
  to=$(now_ms)
  echo "$(rate "$(count "$from" "$to")" $((to - from))) $(rate "$(count "$from" "$to" W)" $((to - from))) $((to - from))"
  sleep 1.5  # the last reload's reads end before the next phase
}
read -r same same_w same_ms < <(hups same)
read -r bytes bytes_w bytes_ms < <(hups rewrite)
applied=$(grep -c "applied" "$work/out.log" || true)
echo "| serve, four simulated chips, one DAC controlled | transfers/s | of which writes/s |"
echo "|---|---|---|"
echo "| idle, ${seconds} s | $idle | $idle_w |"
echo "| 200 SIGHUPs in 2 s, file unchanged (over ${same_ms} ms) | $same | $same_w |"
echo "| 200 SIGHUPs in 2 s, file rewritten before each, same settings (over ${bytes_ms} ms) | $bytes | $bytes_w |"
echo
echo "reloads applied in all: $applied (a file rewritten every 10 ms never holds still for 200 ms: one reload when the burst ends)"
