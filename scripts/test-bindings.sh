#!/usr/bin/env bash
# Tests the language bindings on Linux against the simulated-chip library libtelv_sim.so:
#   - bindings/python/telv.py with the system python3 and its own test file (unittest);
#   - bindings/dotnet/Telv.cs compiled with Mono's mcs and run with mono (tests/bindings/).
# Builds libtelv_sim.so in build/ and installs the Debian packages it needs (python3, mono-mcs,
# mono-runtime) when they are missing. Exits non-zero when either test fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

want=(python3 mono-mcs mono-runtime cmake g++ make)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q >/dev/null &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
      "${missing[@]}" >/dev/null || { echo "test-bindings: installing ${missing[*]} failed"; exit 1; }
fi

{ [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; } &&
  cmake --build build -j"$(nproc)" --target telv_sim_shared >/dev/null ||
  { echo "test-bindings: building libtelv_sim.so failed"; exit 1; }
lib=$root/build/libtelv_sim.so

failed=0
echo "== Python binding (/usr/bin/python3 $(/usr/bin/python3 -c 'import platform; print(platform.python_version())'))"
TELV_LIBRARY=$lib timeout 120 /usr/bin/python3 -m unittest -v bindings/python/test_telv.py || failed=$((failed + 1))
echo "== .NET binding (mono $(mono --version | head -1 | awk '{print $5}'))"
bash tests/bindings/run_dotnet.sh "$lib" build/bindings-dotnet || failed=$((failed + 1))
echo "test-bindings: $((2 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
