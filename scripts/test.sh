#!/usr/bin/env bash
# Builds telv and runs every test: the Linux suite, the deploy files with promtool and
# systemd-analyze, telvmon serve scraped by a real Prometheus, the library and telvmon on a
# real Linux kernel in QEMU, the sanitizer builds, valgrind, the static checks, and the
# Windows DLLs with their end-to-end test under Wine. Installs what it needs.
# Exits non-zero when any step fails; the last line counts the steps.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh all || { echo "test: installing the build and test tools failed"; exit 1; }

passed=0
failed=0
failed_steps=()
step() {
  local name=$1
  shift
  echo
  echo "==== $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "==== $name: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failed_steps+=("$name")
    echo "==== $name: FAILED ($((SECONDS - start)) s)"
  fi
}

linux_build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j"$jobs"
}
linux_tests() { ctest --test-dir build --output-on-failure -j"$jobs"; }

step "Linux build" linux_build
step "Linux tests" linux_tests
step "deploy files (promtool, systemd, Grafana)" bash scripts/test-deploy.sh
step "Prometheus end-to-end" bash tests/prometheus/e2e.sh
step "Linux kernel under QEMU (i2c-dev, i2c-stub, adm9240)" bash tests/kernel/run.sh build
step "static checks" bash scripts/lint.sh
step "sanitizers (ASan+UBSan, TSan)" bash scripts/test-sanitizers.sh
step "valgrind memcheck" bash scripts/test-valgrind.sh build
step "Windows DLLs and Wine end-to-end test" bash scripts/test-windows.sh
step "Windows distribution (telv.lib, telv_sim.dll, ZIP) and its Wine checks" bash scripts/test-windows-dist.sh
step "language bindings (Python, .NET under Mono)" bash scripts/test-bindings.sh

echo
if [ "$failed" -ne 0 ]; then
  echo "failed steps: ${failed_steps[*]}"
fi
echo "steps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
