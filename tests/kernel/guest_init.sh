#!/bin/busybox sh
# The guest's first process: mounts the kernel's file systems, loads i2c-dev, i2c-stub (four
# chips at 0x2c to 0x2f), hwmon-vid and adm9240 in this order, runs the checks and powers off.
/bin/busybox --install -s /bin
export PATH=/bin:/opt/telv/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "=== telv kernel checks begin"
loaded=1
for m in i2c-dev i2c-stub hwmon-vid adm9240; do
  args=""
  [ "$m" = i2c-stub ] && args="chip_addr=0x2c,0x2d,0x2e,0x2f"
  insmod /modules/$m.ko $args || { echo "FAIL insmod $m"; loaded=0; }
done
if [ $loaded = 1 ]; then
  timeout 300 sh /checks.sh
  echo "(checks finished with status $?)"
fi
echo "=== telv kernel checks end"
sync
poweroff -f
