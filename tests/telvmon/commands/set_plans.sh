#!/usr/bin/env bash
# `telvmon set` plans the file before it writes a chip: when the file cannot take the value (its
# folder is missing, or the file's shape cannot hold the edit) nothing is written, the status is 1
# and the message names the fix; when it can, the chip is written and the file saved.
# Usage: set_plans.sh TELVMON
set -uo pipefail
telvmon=$1
work=$(mktemp -d /tmp/telvmon-setplan.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../../scripts/lib/check.sh"
set_() { "$telvmon" --simulate --chip 0x2c --config "$1" set in-max 4 13 >"$work/out" 2>"$work/err"; }
# refused PATH WORDS: status 1, no chip written (no line on stdout), the message holds WORDS.
refused() {
  set_ "$1"
  local status=$?
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q "nothing written" "$work/err" &&
    grep -q -- "$2" "$work/err"
}

check "a file in a missing folder: nothing written, the fix named" \
  refused "$work/missing/telvmon.toml" "create it (mkdir -p $work/missing) or give --config PATH"
check "and no folder was made" [ ! -e "$work/missing" ]
printf 'chip = { 0x2c = { in4_min = 10 } }\n' >"$work/inline.toml"
check "a file whose chip table cannot take the line: nothing written" \
  refused "$work/inline.toml" "edit it by hand"
check "and the file is as it was" grep -qx 'chip = { 0x2c = { in4_min = 10 } }' "$work/inline.toml"
set_ "$work/new.toml"
check "a new file in a folder that exists: written and saved" \
  bash -c "[ $? -eq 0 ] && grep -q '0x2c: in4 (+12V) max = 13.000 V' '$work/out' && grep -qx 'in4_max = 13' '$work/new.toml'"
check "and no probe file is left beside it" [ "$(ls -A "$work" | grep -c probe)" = 0 ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
