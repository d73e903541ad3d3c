#!/usr/bin/env bash
# Checks the fleet pieces in deploy/ with their own tools, one line per check:
#   - the alerting rules with `promtool check rules`, and their unit tests with `promtool test rules`;
#   - the systemd unit with `systemd-analyze verify` (where systemd is installed);
#   - the service's account with `systemd-sysusers --root` into a temporary folder, and the udev
#     rule that gives the i2c-dev nodes to its group (`udevadm verify` where udev has it, and
#     read here as udev reads it);
#   - the Grafana dashboard: valid JSON, and every telv_ metric it queries, with every label
#     value it selects (limit="max"), is one that `telvmon serve` exposes (read from a short run
#     on simulated chips).
# Usage: scripts/test-deploy.sh [TELVMON]   (default build/tools/telvmon/telvmon)
set -uo pipefail
cd "$(dirname "$0")/.."
telvmon=$(realpath "${1:-build/tools/telvmon/telvmon}")
[ -x "$telvmon" ] || { echo "deploy: $telvmon missing; build telvmon first"; exit 1; }
bash scripts/deps.sh deploy || { echo "deploy: installing prometheus failed"; exit 1; }

work=$(mktemp -d /tmp/telv-deploy.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=scripts/lib/check.sh
source scripts/lib/check.sh
check_output=$work/out.txt

check "promtool check rules deploy/prometheus/telv-alerts.yml" \
  promtool check rules deploy/prometheus/telv-alerts.yml
check "promtool test rules deploy/prometheus/telv-alerts.test.yml" \
  bash -c "cd deploy/prometheus && promtool test rules telv-alerts.test.yml"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with the program where this build has it.
  sed "s|/usr/local/bin/telvmon|$telvmon|" deploy/systemd/telvmon.service >"$work/telvmon.service"
  check "systemd-analyze verify deploy/systemd/telvmon.service" \
    bash -c "systemd-analyze verify --man=no '$work/telvmon.service' 2>&1 | tee /dev/stderr | (! grep -q .)"
else
  echo "skip systemd-analyze verify (systemd is not installed)"
fi

# The service's account as systemd-sysusers makes it, in a folder of its own (no running systemd
# needed): the user telvmon without a login, the group i2c with telvmon in it, and no line but
# what it creates.
if command -v systemd-sysusers >/dev/null; then
  sysroot=$work/sysroot
  mkdir -p "$sysroot/usr/lib/sysusers.d" "$sysroot/etc"
  cp deploy/sysusers.d/telvmon.conf "$sysroot/usr/lib/sysusers.d/"
  check "systemd-sysusers deploy/sysusers.d/telvmon.conf: user telvmon, group i2c with telvmon" \
    bash -c "systemd-sysusers --root '$sysroot' 2>&1 | tee /dev/stderr | (! grep -v '^Creating ') &&
             grep -q '^telvmon:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' '$sysroot/etc/passwd' &&
             grep -Eq '^i2c:x:[0-9]+:(.*,)?telvmon(,.*)?$' '$sysroot/etc/group'"
else
  echo "skip systemd-sysusers (systemd is not installed)"
fi

# The udev rule: `udevadm verify` where udev has it (systemd 254 on); everywhere its syntax as
# udev reads it, and that it gives the i2c-dev nodes, and only them, to the unit's group.
if udevadm verify --help >/dev/null 2>&1; then
  check "udevadm verify deploy/udev/60-telvmon-i2c.rules" \
    udevadm verify --no-style deploy/udev/60-telvmon-i2c.rules
fi
check "deploy/udev/60-telvmon-i2c.rules: i2c-dev nodes to the unit's group, read and write" \
  python3 - deploy/udev/60-telvmon-i2c.rules deploy/systemd/telvmon.service <<'PY'
import fnmatch, re, sys
MATCH = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "NAME", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER",
         "DRIVERS", "ATTR", "ATTRS", "ENV", "TAG", "TAGS", "TEST", "PROGRAM", "RESULT", "SYMLINK"}
ASSIGN = {"NAME", "SYMLINK", "OWNER", "GROUP", "MODE", "ATTR", "ENV", "TAG", "RUN", "LABEL",
          "GOTO", "IMPORT", "OPTIONS", "SECLABEL"}
pair = re.compile(r'\s*([A-Z_]+)(\{[^}]*\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$)')
rules = []
for number, line in enumerate(open(sys.argv[1]), 1):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    rule, at = [], 0
    while at < len(line):
        m = pair.match(line, at)
        if not m:
            sys.exit("line %d: cannot read from column %d: %s" % (number, at + 1, line[at:]))
        key, _, op, value, _ = m.groups()
        if op in ("==", "!=") and key not in MATCH or op not in ("==", "!=") and key not in ASSIGN:
            sys.exit("line %d: %s%s is no udev key" % (number, key, op))
        rule.append((key, op, value))
        at = m.end()
    rules.append(rule)
group = re.search(r"^SupplementaryGroups=(\S+)", open(sys.argv[2]).read(), re.M).group(1)
def applies(rule, kernel, subsystem):
    seen = {"KERNEL": kernel, "SUBSYSTEM": subsystem}
    return all(fnmatch.fnmatchcase(seen.get(k, ""), v) == (op == "==")
               for k, op, v in rule if op in ("==", "!="))
def given(kernel, subsystem):
    out = {}
    for rule in rules:
        if applies(rule, kernel, subsystem):
            out.update((k, v) for k, op, v in rule if op not in ("==", "!="))
    return out
for kernel in ("i2c-0", "i2c-3", "i2c-12"):
    if given(kernel, "i2c-dev") != {"GROUP": group, "MODE": "0660"}:
        sys.exit("%s (i2c-dev): %s, not group %s mode 0660" % (kernel, given(kernel, "i2c-dev"), group))
for kernel, subsystem in (("i2c-3", "i2c"), ("i2c-dev", "i2c-dev"), ("ttyS0", "tty")):
    if given(kernel, subsystem):
        sys.exit("%s (%s) is given too: %s" % (kernel, subsystem, given(kernel, subsystem)))
print("%d rule(s); /dev/i2c-N: group %s, mode 0660" % (len(rules), group))
PY

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A file that drives a DAC, so that the fan control's metrics are there too.
printf '[control.0x2c]\ncurve = [[40, 64], [75, 255]]\n' >"$work/control.toml"
"$telvmon" --simulate --config "$work/control.toml" serve --listen "127.0.0.1:$port" >/dev/null 2>&1 &
server=$!
for _ in $(seq 1 40); do
  curl -sf --max-time 2 "http://127.0.0.1:$port/metrics" >"$work/metrics.txt" && break
  sleep 0.25
done
check "the Grafana dashboard is JSON and queries only metrics that telvmon serve exposes" \
  python3 - deploy/grafana/telv-dashboard.json "$work/metrics.txt" <<'PY'
import json, re, sys
dashboard = json.load(open(sys.argv[1]))
exposed = {line.split()[2] for line in open(sys.argv[2]) if line.startswith("# TYPE ")}
samples = [line for line in open(sys.argv[2]) if not line.startswith("#")]
used = set()
selected = set()
def walk(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("expr", "query", "definition") and isinstance(value, str):
                used.update(re.findall(r"\btelv_[a-z_]+", value))
                # Fixed label values (not the dashboard's own $variables) must exist.
                selected.update((m, l, v) for m, body in re.findall(r"\b(telv_[a-z_]+)\{([^}]*)\}", value)
                                for l, v in re.findall(r'(\w+)="([^"$]*)"', body))
            walk(value)
    elif isinstance(node, list):
        for item in node:
            walk(item)
walk(dashboard)
missing = sorted(used - exposed)
missing += sorted('%s{%s="%s"}' % s for s in selected
                  if not any(line.startswith(s[0] + "{") and '%s="%s"' % s[1:] in line
                             for line in samples))
print("queried:", " ".join(sorted(used)), " ".join('%s="%s"' % s[1:] for s in sorted(selected)))
if not used or missing:
    print("not exposed:", " ".join(missing))
    sys.exit(1)
PY

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
