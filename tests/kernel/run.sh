#!/usr/bin/env bash
# Boots Debian's own kernel in QEMU (software emulation) with i2c-dev, i2c-stub and the kernel's
# adm9240 hwmon driver, and runs the shipped libtelv.so and telvmon against the stub's chips:
# initialisation, getters and setters, the monitor, the adapter choice, the identity check, a
# chip owned by the kernel driver, the readings side by side with that driver's, and serve's fan
# control on the stub's DAC register, with its guard after SIGKILL.
#
#   tests/kernel/run.sh [BUILD_DIR]      (default build-kernel/ beside the sources)
#
# Prints one line per check and "N passed, N failed"; exits non-zero when a check failed or the
# guest did not finish. The VM is stopped on every path.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$(mkdir -p "${1:-$src/build-kernel}" && cd "${1:-$src/build-kernel}" && pwd)"
work="$build/kernel-vm"
boot_timeout="${TELV_KERNEL_TIMEOUT:-420}"   # seconds for the whole guest run
mkdir -p "$work"

say() { echo "kernel test: $*"; }

# --- tools: QEMU, a static busybox for the guest, cpio to pack its root -----------------------
bash "$src/scripts/deps.sh" kernel || { say "installing its tools failed"; exit 1; }

# --- the programs under test, built as they ship (in a build folder given, as it is configured)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELV_BUILD_TESTS=OFF \
    -DTELV_BUILD_BENCH=OFF >/dev/null || { say "configure failed"; exit 1; }
fi
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target telv telvmon >/dev/null ||
  { say "build failed"; exit 1; }
libtelv="$(find "$build" -maxdepth 2 -name 'libtelv.so.*.*' | head -n1)"
telvmon="$build/tools/telvmon/telvmon"
[ -n "$libtelv" ] && [ -x "$telvmon" ] || { say "libtelv.so or telvmon missing in $build"; exit 1; }
# The checking program uses the shared library through the public header only.
cc -O1 -Wall -o "$work/telv_check" "$here/telv_check.c" -I"$src/include" \
  -L"$(dirname "$libtelv")" -ltelv || { say "building telv_check failed"; exit 1; }

# --- Debian's kernel of this release, from its package ---------------------------------------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
kernel_pkg="$(kernel_package)"
if [ -z "$kernel_pkg" ]; then
  apt-get update -q >/dev/null 2>&1
  kernel_pkg="$(kernel_package)"
fi
[ -n "$kernel_pkg" ] || { say "apt knows no linux-image package for this release"; exit 1; }
kdir="$work/$kernel_pkg"
if [ ! -d "$kdir/root/boot" ]; then
  say "fetching $kernel_pkg"
  rm -rf "$kdir" && mkdir -p "$kdir"
  (cd "$kdir" && apt-get download "$kernel_pkg" >/dev/null 2>&1) ||
    { say "apt-get download $kernel_pkg failed"; exit 1; }
  dpkg -x "$kdir"/*.deb "$kdir/root" || { say "unpacking $kernel_pkg failed"; exit 1; }
  rm -f "$kdir"/*.deb
fi
vmlinuz="$(ls "$kdir"/root/boot/vmlinuz-* | head -n1)"
moddir="$(ls -d "$kdir"/root/lib/modules/* | head -n1)"

# --- the guest's root: busybox, the modules, the programs and the libraries they load ---------
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,opt/telv/lib,opt/telv/bin}
cp /bin/busybox "$root/bin/busybox"
for m in drivers/i2c/i2c-dev drivers/i2c/busses/i2c-stub drivers/i2c/i2c-stub \
         drivers/hwmon/hwmon-vid drivers/hwmon/adm9240; do
  for ext in ko ko.xz ko.zst; do
    f="$moddir/kernel/$m.$ext"
    [ -f "$f" ] || continue
    case $ext in
      ko) cp "$f" "$root/modules/" ;;
      ko.xz) xz -dc "$f" >"$root/modules/$(basename "$m").ko" ;;
      ko.zst) zstd -qdc "$f" >"$root/modules/$(basename "$m").ko" ;;
    esac
  done
done
for m in i2c-dev i2c-stub hwmon-vid adm9240; do
  [ -f "$root/modules/$m.ko" ] || { say "module $m not found in $moddir"; exit 1; }
done
cp "$libtelv" "$root/opt/telv/lib/"
ln -s "$(basename "$libtelv")" "$root/opt/telv/lib/libtelv.so.1"
cp "$telvmon" "$work/telv_check" "$root/opt/telv/bin/"
for program in "$telvmon" "$work/telv_check"; do
  LD_LIBRARY_PATH="$(dirname "$libtelv")" ldd "$program" | awk '/=> \// {print $3} /^\t\// {print $1}'
done | sort -u | while read -r lib; do
  case "$lib" in *libtelv.so*) continue ;; esac
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cp "$here/guest_init.sh" "$root/init"
cp "$here/checks.sh" "$root/checks.sh"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz" ||
  { say "packing the initramfs failed"; exit 1; }

# --- boot ------------------------------------------------------------------------------------
log="$work/console.log"
qemu_pid=""
stop_vm() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null
    sleep 1
    kill -9 "$qemu_pid" 2>/dev/null
  fi
  qemu_pid=""
}
trap stop_vm EXIT
trap 'stop_vm; exit 130' INT TERM

say "booting $(basename "$vmlinuz") under QEMU (TCG), up to ${boot_timeout} s"
start=$SECONDS
# timeout is a second guard: the VM ends even if this script is killed outright.
timeout --kill-after=10 $((boot_timeout + 30)) \
  qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 384 -display none -monitor none -serial stdio \
  -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" </dev/null >"$log" 2>&1 &
qemu_pid=$!
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ $((SECONDS - start)) -ge "$boot_timeout" ]; then
    say "the guest did not finish within ${boot_timeout} s; stopping it"
    stop_vm
    break
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null
qemu_pid=""
say "VM ran $((SECONDS - start)) s"

# The guest's own report: everything between the markers, with the serial line's CRs removed.
tr -d '\r' <"$log" | sed -n '/^=== telv kernel checks begin/,/^=== telv kernel checks end/p' |
  grep -v '^=== telv kernel checks' >"$work/report.txt"
cat "$work/report.txt"
if ! tr -d '\r' <"$log" | grep -q '^=== telv kernel checks end'; then
  say "the guest did not complete its checks; console log follows"
  tr -d '\r' <"$log" | tail -n 60
  exit 1
fi
summary="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/report.txt" | tail -n1)"
[ -n "$summary" ] || { say "no summary line from the guest"; exit 1; }
[ "${summary#* passed, }" = "0 failed" ]
