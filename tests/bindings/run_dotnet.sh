#!/usr/bin/env bash
# Compiles bindings/dotnet/Telv.cs with tests/bindings/TelvCheck.cs (Mono's mcs) and runs the
# check with mono, "telv" mapped to the simulated-chip library.
#
#   tests/bindings/run_dotnet.sh PATH/TO/libtelv_sim.so OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=${2:?usage: run_dotnet.sh LIBRARY OUT_DIR}
mkdir -p "$out"
mcs -nologo -warnaserror -out:"$out/TelvCheck.exe" "$here/../../bindings/dotnet/Telv.cs" "$here/TelvCheck.cs"
cat >"$out/TelvCheck.exe.config" <<CONFIG
<configuration>
  <dllmap dll="telv" target="$lib" />
</configuration>
CONFIG
timeout 60 mono "$out/TelvCheck.exe"
