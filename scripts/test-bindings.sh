#!/usr/bin/env bash
# Tests the language bindings on Linux against the simulated-chip library libtelv_sim.so:
#   - bindings/python/telv.py with the system python3 and its own test file (unittest);
#   - the README's Python example, which must print a sampled reading;
#   - bindings/dotnet/Telv.cs compiled with Mono's mcs and run with mono (tests/bindings/).
# Builds libtelv_sim.so in build/ and installs the Debian packages it needs (python3, mono-mcs,
# mono-runtime) when they are missing. Exits non-zero when either test fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh bindings || { echo "test-bindings: installing its packages failed"; exit 1; }

{ [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; } &&
  cmake --build build -j"$(nproc)" --target telv_sim_shared >/dev/null ||
  { echo "test-bindings: building libtelv_sim.so failed"; exit 1; }
lib=$root/build/libtelv_sim.so

failed=0
echo "== Python binding (/usr/bin/python3 $(/usr/bin/python3 -c 'import platform; print(platform.python_version())'))"
TELV_LIBRARY=$lib timeout 120 /usr/bin/python3 -m unittest -v bindings/python/test_telv.py || failed=$((failed + 1))
echo "== the README's Python example, as a reader would run it"
# It must wait for the sampler's first pass: a reading before it is "0 C 0.00 V".
example=$(awk '/^```python$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' README.md)
printed=$(cd "$root" && TELV_LIBRARY=$lib PYTHONPATH=bindings/python timeout 30 /usr/bin/python3 -c "$example")
echo "$printed"
if ! echo "$printed" | grep -qE '^-?[1-9][0-9]* C [0-9]+\.[0-9]{2} V$' || echo "$printed" | grep -q ' 0\.00 V'; then
  echo "FAIL the README's Python example prints no sampled reading"
  failed=$((failed + 1))
fi
echo "== .NET binding (mono $(mono --version | head -1 | awk '{print $5}'))"
bash tests/bindings/run_dotnet.sh "$lib" build/bindings-dotnet || failed=$((failed + 1))
echo "test-bindings: $((3 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
