#!/usr/bin/env bash
# Installs the Debian packages a task of telv needs, those that are missing, in one place: every
# script that needs packages calls this with its profile.
#
#   scripts/deps.sh [PROFILE...]     (default: test)
#
#   build       building the library, the simulator and telvmon
#   test        build, and the CTest suite and benchmarks (GoogleTest, Google Benchmark)
#   lint        clang-tidy and clang-format (scripts/lint.sh)
#   valgrind    valgrind (scripts/test-valgrind.sh)
#   deploy      promtool and Prometheus, curl, systemd's tools (scripts/test-deploy.sh,
#               tests/prometheus/e2e.sh)
#   kernel      QEMU, busybox and the archivers of the guest (tests/kernel/run.sh)
#   windows     mingw-w64, Wine (64- and 32-bit: wine32 is an i386 package, for which the i386
#               architecture is added to dpkg) and LLVM's Windows tools (scripts/test-windows.sh)
#   windows-dist  windows, and clang, lld, icoutils, zip (scripts/test-windows-dist.sh)
#   bindings    python3 and Mono (scripts/test-bindings.sh)
#   plot        gnuplot, for the fan control's closed-loop plot (scripts/plot-control.sh)
#   all         every profile (scripts/test.sh); --all is the same
#
# Prints what it installs; apt's own output goes to a log, whose end is shown when it fails.
# Exits non-zero when the installation fails.
set -euo pipefail

profile_packages() {
  case "$1" in
    build) echo cmake g++ make pkg-config libcli11-dev libtomlplusplus-dev nlohmann-json3-dev \
                libboost1.74-dev libcpp-httplib-dev zlib1g-dev ;;
    test) profile_packages build
          echo googletest libgtest-dev libgmock-dev libbenchmark-dev curl iproute2 python3 ;;
    lint) profile_packages build; echo clang-tidy clang-format ;;
    valgrind) profile_packages build; echo valgrind ;;
    deploy) echo prometheus curl python3 systemd ;;
    kernel) echo qemu-system-x86 busybox-static cpio gzip xz-utils zstd cmake g++ make ;;
    windows) echo cmake make g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 \
                  binutils-mingw-w64-i686 mingw-w64-x86-64-dev libz-mingw-w64-dev g++-mingw-w64-x86-64-posix \
                  g++-mingw-w64-i686-posix wine64 wine32:i386 llvm libcli11-dev libtomlplusplus-dev \
                  nlohmann-json3-dev libboost1.74-dev ;;
    windows-dist) profile_packages windows
                  echo clang lld icoutils zip unzip python3 bsdutils curl ;;
    bindings) echo python3 mono-mcs mono-runtime cmake g++ make ;;
    plot) echo gnuplot-nox ;;
    all | --all) for p in test lint valgrind deploy kernel windows-dist bindings plot; do
                   profile_packages "$p"; done ;;
    *) echo "deps.sh: unknown profile '$1'" >&2; return 2 ;;
  esac
}

profiles=("$@")
[ ${#profiles[@]} -eq 0 ] && profiles=(test)
want=()
for profile in "${profiles[@]}"; do
  list=$(profile_packages "$profile") || exit 2
  read -r -a words <<<"$(echo $list)"
  want+=("${words[@]}")
done
missing=()
for p in $(printf '%s\n' "${want[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh ${profiles[*]}: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
# Packages of another architecture (name:arch) need it in dpkg before apt-get update reads the
# lists. They are installed after the others and are optional: a machine that cannot have them
# (wine32 for the 32-bit Wine tests, say) is told so, and the steps that need them say what they
# cannot run; it is no failure of this script.
native=()
foreign=()
for p in "${missing[@]}"; do
  case $p in *:*) foreign+=("$p") ;; *) native+=("$p") ;; esac
done
for arch in $(printf '%s\n' "${foreign[@]}" | sed -n 's/.*://p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" ||
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch" || echo "deps.sh: dpkg --add-architecture $arch failed"
done
log=$(mktemp "${TMPDIR:-/tmp}/telv-deps.XXXXXX.log")
status=0
install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$@"
}
if ! "${sudo_cmd[@]}" apt-get update -q >"$log" 2>&1; then
  echo "deps.sh: apt-get update failed; the end of its output ($log):"
  tail -20 "$log"
  exit 1
fi
for group in native foreign; do
  declare -n packages=$group
  [ ${#packages[@]} -eq 0 ] && continue
  if ! install "${packages[@]}" >>"$log" 2>&1; then
    echo "deps.sh: installing ${packages[*]} failed; the end of apt-get's output ($log):"
    tail -20 "$log"
    if [ $group = native ]; then status=1; fi
  fi
done
[ $status -eq 0 ] && rm -f "$log"
exit $status
