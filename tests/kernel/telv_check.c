/*
 * Runs inside the kernel test's guest. Two jobs:
 *   telv_check load ADDR REG=VALUE...   put bytes into a stub chip's registers through i2c-dev
 *   telv_check dump ADDR                print a chip's 256 registers, 16 to a line
 *   telv_check init ADDR                print what TelvInit returns for the chip, then release it
 *   telv_check library                  the shipped libtelv.so on chip 0x2e: TelvInit's writes,
 *                                       getters, setters and read-modify-writes, checked
 *                                       register by register; one "ok"/"FAIL" line per check
 * Register access of its own goes through i2c-dev with I2C_SLAVE_FORCE, so it also reaches an
 * address that a kernel driver holds and does not depend on the library under test.
 */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "telv.h"

static const char kAdapter[] = "/dev/i2c-0";
static int failures;

static int Open(uint8_t addr) {
  int fd = open(kAdapter, O_RDWR);
  if (fd < 0 || ioctl(fd, I2C_SLAVE_FORCE, addr) < 0) {
    perror(kAdapter);
    exit(2);
  }
  return fd;
}

static int Transfer(int fd, uint8_t read_write, uint8_t reg, uint8_t* byte) {
  union i2c_smbus_data data;
  data.byte = *byte;
  struct i2c_smbus_ioctl_data args = {read_write, reg, I2C_SMBUS_BYTE_DATA, &data};
  if (ioctl(fd, I2C_SMBUS, &args) < 0) return -1;
  *byte = data.byte;
  return 0;
}

static void Set(uint8_t addr, uint8_t reg, uint8_t value) {
  int fd = Open(addr);
  if (Transfer(fd, I2C_SMBUS_WRITE, reg, &value) < 0) perror("write");
  close(fd);
}

static void Dump(uint8_t addr, uint8_t regs[256]) {
  int fd = Open(addr);
  for (int r = 0; r < 256; ++r) {
    regs[r] = 0;
    if (Transfer(fd, I2C_SMBUS_READ, (uint8_t)r, &regs[r]) < 0) perror("read");
  }
  close(fd);
}

static void Check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

static void Sleep(unsigned ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Registers that differ from the expected image; prints them and returns their count. */
static int Differences(uint8_t addr, const uint8_t expected[256]) {
  uint8_t now[256];
  int count = 0;
  Dump(addr, now);
  for (int r = 0; r < 256; ++r) {
    if (now[r] == expected[r]) continue;
    printf("     register 0x%02x: 0x%02x, expected 0x%02x\n", r, now[r], expected[r]);
    ++count;
  }
  return count;
}

enum { kChip = 0x2E };

/* TelvInit's transfers, written out: 19 writes and 4 read-modify-writes. */
static void ExpectInit(uint8_t image[256]) {
  static const uint8_t kWrites[][2] = {
      {0x2B, 0xFF}, {0x2C, 0x00}, {0x2D, 0xFF}, {0x2E, 0x00}, {0x2F, 0xFF}, {0x30, 0x00},
      {0x31, 0xFF}, {0x32, 0x00}, {0x33, 0xFF}, {0x34, 0x00}, {0x35, 0xFF}, {0x36, 0x00},
      {0x37, 0xFF}, {0x38, 0xC9}, {0x39, 0x7F}, {0x3A, 0xC9}, {0x3B, 0xFF}, {0x3C, 0xFF},
  };
  for (size_t i = 0; i < sizeof kWrites / sizeof kWrites[0]; ++i) image[kWrites[i][0]] = kWrites[i][1];
  image[0x4D] = (uint8_t)(image[0x4D] | 0x07);
  image[0x4C] = (uint8_t)(image[0x4C] | 0x01);
  image[0x4B] = (uint8_t)((image[0x4B] & 0xFE) | 0x02);
  image[0x40] = (uint8_t)((0x80 & 0xF7) | 0x01); /* written 0x80 first, then read back */
}

static int Library(void) {
  uint8_t image[256];
  for (int r = 0; r < 256; ++r) image[r] = (uint8_t)(r * 7 + 3);
  image[0x3E] = 0x01;
  image[0x48] = kChip;
  image[0x40] = 0x08;
  image[0x4B] = 0x81;
  image[0x4C] = 0x40;
  image[0x4D] = 0x30;
  image[0x27] = 0xE7; /* -25 degrees C */
  image[0x21] = 0xC5;
  image[0x29] = 0x9C;
  image[0x41] = 0xFF;
  image[0x42] = 0xFF;
  image[0x47] = 0x65; /* VID 5, fan 0 divisor code 2, fan 1 code 1 */
  image[0x49] = 0x01;
  for (int r = 0; r < 256; ++r) Set(kChip, (uint8_t)r, image[r]);

  uint32_t rc = TelvInit(kChip);
  Check(rc == TELV_OK, "library: TelvInit(0x2e) succeeds");
  ExpectInit(image);
  Check(Differences(kChip, image) == 0,
        "library: TelvInit's writes land exactly, nothing else changes");

  Sleep(2500); /* the sampler's first passes */
  uint8_t temp = 0, volt = 0, count = 0, vid = 0, s1 = 0, s2 = 0, divisor = 0;
  Check(TelvTempGet(kChip, &temp) == TELV_OK && temp == 0xE7, "library: TelvTempGet reads 0x27");
  Check(TelvVoltGet(kChip, 0, &volt) == TELV_OK && volt == 0xC5,
        "library: TelvVoltGet channel 0 reads 0x21");
  Check(TelvFanCountGet(kChip, 1, &count) == TELV_OK && count == 0x9C,
        "library: TelvFanCountGet fan 1 reads 0x29");
  Check(TelvVidGet(kChip, &vid) == TELV_OK && vid == 0x15, "library: TelvVidGet joins 0x47 and 0x49");
  Check(TelvStatusGet(kChip, &s1, &s2) == TELV_OK && s1 == 0xDF && s2 == 0x83,
        "library: TelvStatusGet masks 0x41 and 0x42");
  Check(TelvFanDivisorGet(kChip, 0, &divisor) == TELV_OK && divisor == 2,
        "library: TelvFanDivisorGet fan 0 reads bits 4-5 of 0x47");

  Check(TelvVoltLimitSet(kChip, 4, 1, 0xD8) == TELV_OK, "library: TelvVoltLimitSet succeeds");
  Check(TelvTempLimitSet(kChip, 0, 60) == TELV_OK, "library: TelvTempLimitSet succeeds");
  Check(TelvDacSet(kChip, 0x80) == TELV_OK, "library: TelvDacSet succeeds");
  Check(TelvFanDivisorSet(kChip, 1, 3) == TELV_OK, "library: TelvFanDivisorSet succeeds");
  Check(TelvTempLimitSet(kChip, 2, 5) == TELV_OK, "library: TelvTempLimitSet selector 2 succeeds");
  image[0x33] = 0xD8;
  image[0x38] = 0x3C;
  image[0x19] = 0x80;
  image[0x47] = (uint8_t)((image[0x47] & 0x3F) | 0xC0); /* fan 1 field, other bits kept */
  image[0x3A] = (uint8_t)((image[0x3A] & 0xF8) | 0x05); /* bits 0-2, bits 3-7 kept */
  Check(Differences(kChip, image) == 0,
        "library: setters and read-modify-writes land in their registers only");
  Check(TelvDeInit(kChip) != 0, "library: TelvDeInit releases and closes");
  return failures == 0 ? 0 : 1;
}

static long Number(const char* text) { return strtol(text, NULL, 0); }

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "load") == 0) {
    const uint8_t addr = (uint8_t)Number(argv[2]);
    for (int i = 3; i < argc; ++i) {
      char* eq = strchr(argv[i], '=');
      if (eq == NULL) return 2;
      Set(addr, (uint8_t)Number(argv[i]), (uint8_t)Number(eq + 1));
    }
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "dump") == 0) {
    uint8_t regs[256];
    Dump((uint8_t)Number(argv[2]), regs);
    for (int r = 0; r < 256; ++r) printf("%02x%c", regs[r], r % 16 == 15 ? '\n' : ' ');
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "library") == 0) return Library();
  if (argc == 3 && strcmp(argv[1], "init") == 0) {
    const uint32_t rc = TelvInit((uint32_t)Number(argv[2]));
    printf("%u\n", rc);
    if (rc == TELV_OK) TelvDeInit((uint32_t)Number(argv[2]));
    return 0;
  }
  fprintf(stderr, "usage: telv_check load ADDR REG=VALUE... | dump ADDR | init ADDR | library\n");
  return 2;
}
