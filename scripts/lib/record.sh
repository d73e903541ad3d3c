# The step record of the Windows test scripts: each step is recorded as passed or failed with a
# detail, and the script ends with a summary of `results` and the count of `failures`.
results=()
failures=0
record() {  # record STEP STATUS DETAIL
  if [ "$2" = PASS ]; then
    results+=("PASS  $1${3:+  ($3)}")
  else
    results+=("FAIL  $1${3:+  ($3)}")
    failures=$((failures + 1))
  fi
}
now_ms() { date +%s%3N; }
banner() { printf '\n=== %s\n' "$*"; }
