# The check lines of the test scripts, sourced by them: one "ok   NAME" or "FAIL NAME" line per
# check, counted in `passed` and `failed`; the script prints its own summary from the counts.
#
#   check NAME COMMAND...          passes when COMMAND succeeds
#   check_status NAME STATUS [DETAIL...]
#                                  passes when STATUS is 0; on a failure, each DETAIL on a line
#
# check_label is put before each name (the architecture, say); with check_output naming a file,
# check sends the command's output there and shows it only when the check fails.
passed=0
failed=0
check_label=""
check_output=""
check_status() {  # check_status NAME STATUS [DETAIL...]
  local name=$1 status=$2
  shift 2
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $check_label$name"
  else
    failed=$((failed + 1))
    echo "FAIL $check_label$name"
    local line
    for line in "$@"; do [ -n "$line" ] && echo "     $line"; done
  fi
  return 0
}
check() {  # check NAME COMMAND...
  local name=$1 status=0
  shift
  if [ -n "$check_output" ]; then
    "$@" >"$check_output" 2>&1 || status=$?
    check_status "$name" "$status"
    [ "$status" -ne 0 ] && sed 's/^/     /' "$check_output"
  else
    "$@" || status=$?
    check_status "$name" "$status"
  fi
  return 0
}

# until_ok SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.05; done
}
