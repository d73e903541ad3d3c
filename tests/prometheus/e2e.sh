#!/usr/bin/env bash
# End to end with a real Prometheus server: `telvmon serve --simulate` on a free port of
# 127.0.0.1 with a configuration file of the test's own, scraped every second by Debian's
# prometheus in a temporary folder. Checks, one line each:
#   - /metrics passes `promtool check metrics` (Prometheus scrapes it gzipped: it asks for gzip);
#   - every chip's telv_reading_age_seconds is under 5 s;
#   - Prometheus holds telv_temperature_celsius and telv_voltage_volts with the values the
#     simulated chips hold (still readings: 40 to 43 degrees C, +12V at 12 V), and the limit
#     that the configuration file sets;
#   - after the simulated chip 0x2d falls silent, its telv_chip_up drops to 0 while the other
#     chips stay 1, and the TelvChipDown alert of deploy/prometheus/telv-alerts.yml is pending.
# Bounded to about 90 s; stops every process it started on every path.
# Usage: tests/prometheus/e2e.sh [TELVMON]   (default build/tools/telvmon/telvmon)
set -uo pipefail
cd "$(dirname "$0")/../.."
telvmon=$(realpath "${1:-build/tools/telvmon/telvmon}")
[ -x "$telvmon" ] || { echo "e2e: $telvmon missing; build telvmon first"; exit 1; }
bash scripts/deps.sh deploy || { echo "e2e: installing prometheus failed"; exit 1; }

work=$(mktemp -d /tmp/telv-prometheus.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=scripts/lib/check.sh
source scripts/lib/check.sh
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# until SECONDS COMMAND...: retries the command every half second for at most SECONDS.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}
# query EXPR: the instant vector of a PromQL expression as "labels value" lines, sorted.
query() {
  curl -sf --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c '
import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    labels = ",".join(f"{k}={v}" for k, v in sorted(r["metric"].items())
                      if k not in ("instance", "job", "__name__"))
    print(labels, r["value"][1])' | sort
}
equals() { [ "$(query "$1")" = "$2" ]; }
at_least() {  # at_least EXPR N: the expression's one value is N or more
  local value
  value=$(query "$1" | awk '{print $NF}')
  [ -n "$value" ] && awk -v v="$value" -v n="$2" 'BEGIN { exit !(v >= n) }'
}

telv_port=$(free_port)
prom_port=$(free_port)
silence_after=25

cat >"$work/telvmon.toml" <<TOML
# the test's own settings: applied after TelvInit, visible through Prometheus
[chip.0x2c]
in4_max = 13.5
temp1_max = 55
ignore = ["fan2", "in5"]
TOML
"$telvmon" --simulate --simulate-still --simulate-silence "0x2d:$silence_after" \
  --config "$work/telvmon.toml" serve --listen "127.0.0.1:$telv_port" \
  >"$work/telvmon.log" 2>&1 &
pids+=($!)

mkdir -p "$work/data"
cp deploy/prometheus/telv-alerts.yml "$work/"
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - telv-alerts.yml
scrape_configs:
  - job_name: telvmon
    static_configs:
      - targets: ["127.0.0.1:$telv_port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

check "telvmon serve answers on 127.0.0.1:$telv_port" \
  until_ok 10 curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$telv_port/metrics"
curl -sf --max-time 5 "http://127.0.0.1:$telv_port/metrics" >"$work/metrics.txt"
check "promtool check metrics finds nothing to report" \
  bash -c "promtool check metrics <'$work/metrics.txt' >'$work/promtool.txt' 2>&1 && ! [ -s '$work/promtool.txt' ]"
check "Prometheus is ready on 127.0.0.1:$prom_port" \
  until_ok 30 curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$prom_port/-/ready"
check "Prometheus has scraped telvmon a few times" \
  until_ok 20 at_least 'count_over_time(telv_chip_up{chip="0x2c"}[1m])' 3
check "telv_temperature_celsius holds the simulated temperatures" \
  equals 'telv_temperature_celsius' "$(printf 'chip=0x2c,sensor=temp1 40\nchip=0x2d,sensor=temp1 41\nchip=0x2e,sensor=temp1 42\nchip=0x2f,sensor=temp1 43')"
check "the configuration's temp1_max = 55 is the limit named max" \
  equals 'telv_temperature_limit_celsius{chip="0x2c",limit="max"}' "chip=0x2c,limit=max,sensor=temp1 55"
check "ignore = [\"fan2\", \"in5\"] leaves 0x2c with fan1 and in0 to in4, alarms likewise" \
  equals 'count by (chip) (telv_fan_rpm{chip="0x2c"}) + count by (chip) (telv_alarm{chip="0x2c"})' \
  "chip=0x2c 8"
check "telv_build_info and telv_chip_info name the version and the chip type" \
  equals 'count(telv_build_info) + count(telv_chip_info{type="lm81"})' " 5"
check "telv_voltage_volts of +12V holds the simulated 12 V" \
  equals 'telv_voltage_volts{label="+12V"}' "$(printf 'chip=0x2c,label=+12V,sensor=in4 12\nchip=0x2d,label=+12V,sensor=in4 12\nchip=0x2e,label=+12V,sensor=in4 12\nchip=0x2f,label=+12V,sensor=in4 12')"
check "telv_voltage_max_volts holds the configuration's 13.5 V (13.5 / 12 x 192 = 216 counts)" \
  equals 'telv_voltage_max_volts{chip="0x2c",sensor="in4"}' "chip=0x2c,label=+12V,sensor=in4 13.5"
check "telv_reading_age_seconds: each chip was read whole within the last 5 s" \
  equals 'count(telv_reading_age_seconds < 5)' " 4"
check "every chip is up before the silence" \
  equals 'telv_chip_up' "$(printf 'chip=0x2c 1\nchip=0x2d 1\nchip=0x2e 1\nchip=0x2f 1')"
check "after ${silence_after} s telv_chip_up of 0x2d drops to 0, the others stay 1" \
  until_ok $((silence_after + 15)) equals 'telv_chip_up' \
  "$(printf 'chip=0x2c 1\nchip=0x2d 0\nchip=0x2e 1\nchip=0x2f 1')"
check "the chip's last result is the bus error 1117" \
  equals 'telv_chip_last_result{chip="0x2d"}' "chip=0x2d 1117"
check "a silent chip has no readings, the others keep theirs" \
  until_ok 5 equals 'count(telv_temperature_celsius)' " 3"
check "the TelvChipDown alert is pending for 0x2d" \
  until_ok 10 equals 'ALERTS{alertname="TelvChipDown"}' \
  "alertname=TelvChipDown,alertstate=pending,chip=0x2d,severity=critical 1"

if [ "$failed" -ne 0 ]; then
  echo "--- telvmon log"; cat "$work/telvmon.log"
  echo "--- prometheus log (last lines)"; tail -20 "$work/prometheus.log"
  echo "--- telv_chip_up"; query 'telv_chip_up'
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
