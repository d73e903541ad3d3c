#!/usr/bin/env bash
# Installs what building and testing telv needs, when it is missing (Debian packages).
set -euo pipefail
want=(cmake g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev pkg-config
      libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libboost1.74-dev libcpp-httplib-dev
      curl iproute2 python3 zlib1g-dev)
if [ "${1:-}" = "--all" ]; then
  want+=(valgrind clang-tidy clang-format g++-mingw-w64-x86-64 g++-mingw-w64-i686
         g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
         binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 mingw-w64-x86-64-dev libz-mingw-w64-dev
         wine64 prometheus
         clang lld llvm icoutils zip unzip python3 mono-mcs mono-runtime)
  # gnuplot draws the fan control's closed-loop plot in the README (scripts/plot-control.sh).
  want+=(gnuplot-nox)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
