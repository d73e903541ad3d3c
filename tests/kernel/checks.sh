# The kernel test's checks, run by the guest's init under busybox sh. i2c-stub has four chips at
# 0x2c to 0x2f on adapter 0, all registers 0 (so the adm9240 driver, loaded after it, detected
# nothing). Every check prints one "ok" or "FAIL" line; the last line counts them.
export PATH=/bin:/opt/telv/bin
export LD_LIBRARY_PATH=/opt/telv/lib
results=/tmp/results
: >"$results"
out=/tmp/out
err=/tmp/err

check() {  # check NAME COMMAND...: passes when the command succeeds
  name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fi | tee -a "$results"
}
has() { grep -q -- "$1" "$2"; }
same() { cmp -s "$1" "$2"; }

# A chip that identifies as an LM81 at ADDR, with readings, status bits and divisors.
# Readings (image A): in 0x20..0x25, temperature 0x27, fan counts 0x28/0x29, divisors in 0x47
# (fan 0 divisor 2, fan 1 divisor 4), status 0x41/0x42, and the start bit in 0x40 so that the
# kernel driver, when bound, takes the chip as running and writes no limits.
image_a() {
  telv_check load "$1" 0x3e=0x01 0x48="$1" 0x40=0x01 0x4b=0x00 \
    0x20=0xb6 0x21=0xc5 0x22=0xbf 0x23=0xd0 0x24=0xc7 0x25=0x9a 0x27=0x2a \
    0x28=0x70 0x29=0x9c 0x47=0x95 0x49=0x00 0x41=0x4a 0x42=0x02
}
# Image B: the ends of the scales, a stopped fan, divisor 8, a negative temperature, other alarms.
image_b() {
  telv_check load "$1" 0x3e=0x01 0x48="$1" 0x40=0x01 0x4b=0x00 \
    0x20=0xff 0x21=0x00 0x22=0x01 0x23=0xc0 0x24=0x80 0x25=0xfe 0x27=0xf6 \
    0x28=0xff 0x29=0x01 0x47=0xf0 0x49=0x00 0x41=0x9d 0x42=0x01
}

echo "--- the shipped libtelv.so"
telv_check library | tee -a "$results"

echo "--- telvmon on its own chips"
image_a 0x2c
image_a 0x2e
telvmon --once --chip 0x2c >"$out" 2>"$err"
check "telvmon --once exits 0" [ $? -eq 0 ]
check "telvmon --once names the chip as sensors does: lm81-i2c-0-2c" has "^lm81-i2c-0-2c$" "$out"
check "telvmon --once shows in0 (+2.5V, 0x20 = 0xb6: +2.37 V) as the kernel numbers it" \
  has "^in0 +2.5V: *+2.37 V" "$out"
check "telvmon --once shows in1 (Vccp1, 0x21 = 0xc5: +2.77 V)" has "^in1 Vccp1: *+2.77 V" "$out"
check "telvmon --once shows fan1 and temp1 (max, register 0x39)" \
  sh -c "grep -q '^fan1: ' '$out' && grep -q '^temp1: .*(max = ' '$out'"
telvmon --once --json --chip 0x2c --chip 0x2e >"$out" 2>"$err"
check "telvmon --json exits 0" [ $? -eq 0 ]
check "telvmon --json prints one object with both chips, each identified as an lm81" \
  [ "$(grep -c '^{"time":' "$out")$(grep -o '"chip":"0x2[ce]","name":"lm81-i2c-0-2[ce]","type":"lm81","ok":true' "$out" | wc -l)" = 12 ]
telvmon --config /tmp/telvmon.toml --chip 0x2e set in-max 4 13.5 >"$out" 2>"$err"
check "telvmon set exits 0" [ $? -eq 0 ]
check "telvmon set in-max 4 13.5 writes 216 to 0x33" [ "$(telv_check dump 0x2e | sed -n 4p |
  cut -d' ' -f4)" = d8 ]
check "... and reads back what the chip holds" has "0x2e: in4 (+12V) max = 13.500 V \[0x33: 0xd8\]" "$out"
echo "root:x:0:0" >/tmp/not-a-node
check "telvmon --adapter on a file that is no adapter node fails with 1 and says so" \
  sh -c "telvmon --adapter /tmp/not-a-node --once --chip 0x2c >'$out' 2>'$err'; [ \$? -eq 1 ] &&
         grep -q 'is not an I2C adapter node (no i2c-dev character device)' '$err'"
check "TelvInit returns 1200 for a path that is no character device" \
  [ "$(TELV_I2C_ADAPTER=/tmp/not-a-node telv_check init 0x2c)" = 1200 ]
check "... and the file is as it was" [ "$(cat /tmp/not-a-node)" = "root:x:0:0" ]
check "TelvInit returns 1200 for /dev/null, a character device that is no i2c-dev node" \
  [ "$(TELV_I2C_ADAPTER=/dev/null telv_check init 0x2c)" = 1200 ]

echo "--- the adapter choice"
telvmon adapters >"$out" 2>"$err"
check "telvmon adapters lists the stub adapter" has "^\* i2c-0 *smbus *SMBus stub driver *\
/dev/i2c-0 read/write" "$out"
for choice in 0 /dev/i2c-0 "SMBus stub" "SMBus stub driver"; do
  telvmon --adapter "$choice" --once --chip 0x2c >"$out" 2>"$err"
  check "--adapter '$choice' reads the chip" [ $? -eq 0 ]
done
TELV_I2C_ADAPTER="SMBus stub" telvmon --once --chip 0x2c >"$out" 2>"$err"
check "TELV_I2C_ADAPTER by name reads the chip" [ $? -eq 0 ]
telvmon --adapter "nouveau" --once --chip 0x2c >"$out" 2>"$err"
check "an adapter name that matches nothing fails with 1" [ $? -eq 1 ]
check "... and says no adapter is named so" has 'no I2C adapter is named "nouveau"' "$err"
check "TelvInit returns 2 for an adapter name that matches nothing" \
  [ "$(TELV_I2C_ADAPTER=nouveau telv_check init 0x2c)" = 2 ]
check "TelvInit opens the adapter chosen by name" \
  [ "$(TELV_I2C_ADAPTER="SMBus stub driver" telv_check init 0x2c)" = 0 ]
telvmon --adapter 5 --once --chip 0x2c >"$out" 2>"$err"
check "an adapter number without a node fails with 1" [ $? -eq 1 ]

echo "--- the identity check"
image_a 0x2f
telv_check load 0x2f 0x3e=0x5a
telv_check dump 0x2f >/tmp/before
telvmon --once --chip 0x2f >"$out" 2>"$err"
check "a chip that does not identify fails with 1" [ $? -eq 1 ]
check "... and telvmon says why" has "0x2f does not identify as an LM81: register 0x3E reads 0x5a" "$err"
check "... and TelvInit returns 1117 for it" [ "$(telv_check init 0x2f)" = 1117 ]
telv_check dump 0x2f >/tmp/after
check "... and not one register of it was written" same /tmp/before /tmp/after
telv_check load 0x2f 0x3e=0x01 0x48=0x2e
telvmon --once --chip 0x2f >"$out" 2>"$err"
check "a chip whose 0x48 holds another address is refused" has "register 0x48 reads 0x2e" "$err"

echo "--- a chip that the kernel's driver owns"
image_a 0x2d
echo lm81 0x2d >/sys/bus/i2c/devices/i2c-0/new_device
hwmon=$(ls -d /sys/bus/i2c/devices/0-002d/hwmon/hwmon* 2>/dev/null | head -n1)
check "the adm9240 driver binds to 0x2d" [ -n "$hwmon" ]
sleep 2
telv_check dump 0x2d >/tmp/before
telvmon --once --chip 0x2d >"$out" 2>"$err"
check "telvmon on the kernel's chip fails with 1" [ $? -eq 1 ]
check "... and names the driver" has "0x2d is held by the kernel driver adm9240" "$err"
check "... and says how to unbind it" has "echo 0-002d > /sys/bus/i2c/drivers/adm9240/unbind" "$err"
telv_check dump 0x2d >/tmp/after
check "... and nothing was written to it" same /tmp/before /tmp/after
telvmon --once --json >"$out" 2>"$err"
check "the other chips work beside it" [ "$(grep -o '"chip":"0x2[c-f]","name":"[^"]*","type":"lm81","ok":true' "$out" | wc -l)" -eq 2 ]

echo "--- side by side with the kernel's driver (0x2c read by telvmon, 0x2d by adm9240)"
# telvmon names every input as the driver does: in0..in5 are registers 0x20..0x25, fan1 and fan2
# 0x28 and 0x29, temp1 0x27. Each row pairs telvmon's input with the driver's file of the same
# name.
side_by_side() {  # side_by_side IMAGE
  json=$(telvmon --once --json --chip 0x2c 2>/dev/null)
  field() {  # field INPUT KEY: KEY of the JSON object named INPUT
    echo "$json" | grep -o "\"name\":\"$1\"[^}]*" | grep -o "\"$2\":[-a-z0-9.]*" | head -n1 |
      cut -d: -f2
  }
  {
    for k in 0 1 2 3 4 5; do
      echo "in$k in$k $(field in$k volts) $(cat "$hwmon/in${k}_input") $(field in$k alarm) \
$(cat "$hwmon/in${k}_alarm")"
    done
    echo "temp1 temp1 $(field temp1 celsius) $(cat "$hwmon/temp1_input") $(field temp1 alarm) \
$(cat "$hwmon/temp1_alarm")"
    for f in 1 2; do
      echo "fan$f fan$f $(field fan$f rpm) $(cat "$hwmon/fan${f}_input") $(field fan$f alarm) \
$(cat "$hwmon/fan${f}_alarm")"
    done
  } | awk -v image="$1" '
    BEGIN { printf "  %-6s %-6s %10s %10s  %-6s %-6s\n", "telv", "kernel", "telvmon", "adm9240",
            "alarm", "alarm"; bad = 0 }
    {
      # Voltages: telvmon shows volts to 3 decimals, the driver millivolts; fans in RPM both;
      # temperature: telvmon whole degrees, the driver millidegrees.
      if ($1 ~ /^in/) { a = $3 * 1000; b = $4; tol = 1 }
      else if ($1 ~ /^temp/) { a = $3 * 1000; b = $4; tol = 500 }
      else { a = $3; b = $4; tol = 1 }
      alarm_ok = ($5 == "true") == ($6 == "1")
      value_ok = (a - b <= tol && b - a <= tol) && $3 != ""
      mark = (alarm_ok && value_ok && $1 == $2) ? "" : "  <-- differs"
      if (mark != "") bad = 1
      printf "  %-6s %-6s %10s %10s  %-6s %-6s%s\n", $1, $2, $3, $4, $5, $6, mark
    }
    END { exit bad }' >/tmp/table
  status=$?
  cat /tmp/table
  return $status
}
image_a 0x2c
sleep 3  # the driver reads its chip again after its update interval
side_by_side A
check "image A: every voltage, fan and alarm agrees with the kernel's driver" [ $? -eq 0 ]
# The driver keeps the fan divisors it read; it takes the new image as a newly bound chip.
echo 0x2d >/sys/bus/i2c/devices/i2c-0/delete_device
image_b 0x2c
image_b 0x2d
echo lm81 0x2d >/sys/bus/i2c/devices/i2c-0/new_device
hwmon=$(ls -d /sys/bus/i2c/devices/0-002d/hwmon/hwmon* 2>/dev/null | head -n1)
side_by_side B
check "image B: every voltage, fan and alarm agrees with the kernel's driver" [ $? -eq 0 ]

echo "--- fan control: serve drives the DAC of 0x2c (register 0x19), its guard writes the fail-safe value"
ip link set lo up 2>/dev/null
image_a 0x2c  # 42 degrees C
i2cset -y 0 0x2c 0x19 0x00 b
# max_step 20: the jump from 42 to 60 degrees C below is a plausible one here (10, the default,
# would take it for doubt and hold the fail-safe value for three readings first).
printf '[control.0x2c]\ncurve = [[40, 64], [60, 160], [75, 240]]\nhysteresis = 3\nfailsafe = 250\nmax_step = 20\n' \
  >/tmp/control.toml
uptime_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
dac() { i2cget -y 0 0x2c 0x19 b 2>/dev/null; }
wait_dac() {  # wait_dac VALUE MS: until register 0x19 holds VALUE, at most MS milliseconds
  until_ms=$(($(uptime_ms) + $2))
  while [ "$(dac)" != "$1" ] && [ "$(uptime_ms)" -lt "$until_ms" ]; do sleep 0.05; done
  [ "$(dac)" = "$1" ]
}
telvmon --config /tmp/control.toml --chip 0x2c serve --listen 127.0.0.1:0 \
  >/tmp/serve.out 2>/tmp/serve.err &
server=$!
check "serve writes the curve's value at 42 degrees C: f(42 + 3) = 88" wait_dac 0x58 15000
i2cset -y 0 0x2c 0x27 60 b
check "the DAC follows the temperature up at once: f(60) = 160" wait_dac 0xa0 5000
i2cset -y 0 0x2c 0x27 0x80 b
check "a temperature byte 0x80 puts the fail-safe value 250 on it" wait_dac 0xfa 5000
i2cset -y 0 0x2c 0x27 50 b
check "after three good readings the curve again: f(50 + 3) = 126" wait_dac 0x7e 10000
killed=$(uptime_ms)
kill -9 "$server"
check "after SIGKILL of serve its guard writes the fail-safe value 250 within 2 s" wait_dac 0xfa 2000
echo "     SIGKILL -> fail-safe value on register 0x19: $(($(uptime_ms) - killed)) ms or less"
wait "$server" 2>/dev/null
grep -h "telvmon" /tmp/serve.err | sed 's/^/     /'

echo "$(grep -c '^ok' "$results") passed, $(grep -c '^FAIL' "$results") failed"
