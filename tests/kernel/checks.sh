i2cdetect -l
ls /sys/class/i2c-adapter/ /dev/i2c*
LD_LIBRARY_PATH=/opt/telv/lib telv_check; echo "check rc $?"
TELV_I2C_FORCE=1 telvmon --once --chip 0x2c
echo "0 passed, 0 failed"
