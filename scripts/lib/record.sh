# The step record of the Windows test scripts: each step is recorded as passed, failed or skipped
# with a detail, and the script ends with a summary of `results`, the count of `failures` and
# that of `skips`. SKIP is for a step that this machine cannot run at all (the detail says why,
# with the error seen); it fails nothing.
results=()
failures=0
skips=0
record() {  # record STEP PASS|FAIL|SKIP DETAIL
  if [ "$2" = PASS ]; then
    results+=("PASS  $1${3:+  ($3)}")
  elif [ "$2" = SKIP ]; then
    results+=("SKIP  $1${3:+  ($3)}")
    skips=$((skips + 1))
  else
    results+=("FAIL  $1${3:+  ($3)}")
    failures=$((failures + 1))
  fi
}
now_ms() { date +%s%3N; }
banner() { printf '\n=== %s\n' "$*"; }
