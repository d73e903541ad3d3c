/*
 * Export-level check of the simulated-chip library (libtelv_sim.so, telv_sim.dll): loads it at run
 * time as an application does, resolves the sixteen exports and drives them over the four built-in
 * chips: refused arguments, initialisation, readings that the sampler fills and that move, limits
 * and divisors that hold what is written, alarms that follow the limits, VID codes, the DAC and
 * the release.
 *
 *   telv_sim_check PATH_TO_LIBRARY
 *
 * Runs on Linux and, built with mingw-w64, under Wine. Ends with "N passed, N failed"; exit code 0
 * only when every case passed.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* On Windows the library is loaded and resolved the way an application would, with LoadLibraryA
   and GetProcAddress; the handle is kept in main for the rest of the run. */
typedef HMODULE Library;
static Library OpenLibrary(const char* path) { return LoadLibraryA(path); }
static void* Symbol(Library lib, const char* name) { return (void*)GetProcAddress(lib, name); }
static void SleepMs(unsigned ms) { Sleep(ms); }
#else
#include <dlfcn.h>
#include <time.h>
typedef void* Library;
/* RTLD_NOW resolves every undefined symbol at load time, so a library with an unresolved
   dependency fails here instead of on its first call. RTLD_LOCAL keeps its symbols out of the
   global namespace. */
static Library OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(Library lib, const char* name) { return dlsym(lib, name); }
static void SleepMs(unsigned ms) {
  /* The milliseconds are split into whole seconds and a nanosecond remainder, because tv_nsec must
     stay below one second: 1250 ms becomes 1 s and 250000000 ns. */
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}
#endif

#include "telv.h"

/* clang-format off */
#define TELV_EXPORTS(X)                                                                            \
  X(TelvInit) X(TelvDeInit) X(TelvTempGet) X(TelvTempLimitGet) X(TelvTempLimitSet) X(TelvVoltGet) \
  X(TelvVoltLimitGet) X(TelvVoltLimitSet) X(TelvFanCountGet) X(TelvFanDivisorGet)                \
  X(TelvFanDivisorSet) X(TelvFanLimitGet) X(TelvFanLimitSet) X(TelvStatusGet) X(TelvVidGet)      \
  X(TelvDacSet)
/* clang-format on */

static struct {
/* Each export gets a member pointer of the exact type declared in telv.h, through __typeof__, so
   every call made through telv.X is checked against the header's prototype. */
#define TELV_MEMBER(name) __typeof__(name)* name;
  TELV_EXPORTS(TELV_MEMBER)
#undef TELV_MEMBER
} telv;

/* The built-in chips sit at 0x2C to 0x2F, each with six voltage channels and two fans; these are
   the loop bounds of every case. */
enum { kFirstChip = 0x2C, kChips = 4, kChannels = 6, kFans = 2 };

/* g_passed and g_failed count cases, not checks. g_case_failures counts the failed CHECKs of the
   case that is running and is reset by Run. */
static int g_passed, g_failed, g_case_failures;

/* A failed CHECK prints and counts but does not leave the case, so the checks after it still run.
   One case can therefore print several FAIL lines yet counts as one failure. */
#define CHECK(cond, ...)                        \
  do {                                          \
    if (!(cond)) {                              \
      printf("    FAIL (line %d): ", __LINE__); \
      printf(__VA_ARGS__);                      \
      printf("\n");                             \
      ++g_case_failures;                        \
    }                                           \
  } while (0)

/* Cases share the library's state and run in the order main gives. A later case relies on what
   earlier ones did, such as the chips InitFourChips initialised. */
static void Run(const char* name, void (*body)(void)) {
  g_case_failures = 0;
  body();
  printf("%s  %s\n", g_case_failures == 0 ? "ok  " : "FAIL", name);
  fflush(stdout);
  if (g_case_failures == 0)
    ++g_passed;
  else
    ++g_failed;
}

/* ---------------------------------------------------------------------------------------------
 * Arguments the library refuses with 87, whatever the chip's state.
 */
static uint8_t g_byte;
/* Each index is one argument the library must refuse: an address outside 0x2C-0x2F, a selector,
   channel or fan one past its range, a null output pointer, or a divisor of 4. Case 5's 0xC8 is
   one below 0xC9, the lowest temperature limit accepted later. Case 6's 8 is one above the
   hysteresis range 0-7. Output bytes go to g_byte so the caller can tell whether they were
   written. */
static uint32_t Call(int which) {
  switch (which) {
    case 0:
      return telv.TelvInit(0x2B);
    case 1:
      return telv.TelvInit(0x30);
    case 2:
      return telv.TelvTempGet(0x2C, NULL);
    case 3:
      return telv.TelvTempLimitGet(0x2C, 3, &g_byte);
    case 4:
      return telv.TelvTempLimitSet(0x2C, 0, 0x80); /* below -55 and above 127 */
    case 5:
      return telv.TelvTempLimitSet(0x2C, 1, 0xC8);
    case 6:
      return telv.TelvTempLimitSet(0x2C, 2, 8);
    case 7:
      return telv.TelvVoltGet(0x2C, 6, &g_byte);
    case 8:
      return telv.TelvVoltLimitGet(0x2C, 0, 2, &g_byte);
    case 9:
      return telv.TelvVoltLimitSet(0x2C, 6, 0, 0);
    case 10:
      return telv.TelvFanCountGet(0x2C, 2, &g_byte);
    case 11:
      return telv.TelvFanDivisorSet(0x2C, 0, 4);
    case 12:
      return telv.TelvFanLimitGet(0x2C, 2, &g_byte);
    case 13:
      return telv.TelvFanLimitSet(0x2C, 2, 0);
    case 14:
      return telv.TelvStatusGet(0x2C, &g_byte, NULL);
    case 15:
      return telv.TelvVidGet(0x2C, NULL);
    case 16:
      return telv.TelvDacSet(0x31, 0);
    default:
      return 0xFFFFFFFFu;
  }
}

/* These calls run before any TelvInit. Each one must return 87 and must leave the 0x5A marker in
   g_byte untouched. The bound of 16 matches the last case of Call. */
static void RefusedArguments(void) {
  for (int which = 0; which <= 16; ++which) {
    g_byte = 0x5A;
    uint32_t rc = Call(which);
    CHECK(rc == TELV_ERROR_INVALID_PARAMETER, "refused call #%d returned %u", which, (unsigned)rc);
    CHECK(g_byte == 0x5A, "refused call #%d wrote its result byte (0x%02X)", which, g_byte);
  }
}

/* All four chips must initialise. Release later relies on the fact that TelvInit(0x12C) names the
   already active 0x2C and so leaves the count at four. */
static void InitFourChips(void) {
  for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr) {
    uint32_t rc = telv.TelvInit(addr);
    CHECK(rc == TELV_OK, "TelvInit(0x%02X) returned %u", (unsigned)addr, (unsigned)rc);
  }
  /* The low 8 bits name the chip; a second initialisation of an active chip is not counted. */
  CHECK(telv.TelvInit(0x12C) == TELV_OK, "TelvInit(0x12C) failed");
}

/* Waits (up to `ms`) until every chip's temperature reading is non-zero: the sampler's first
 * pass has run. */
static int WaitForSampler(unsigned ms) {
  /* Polls every 50 ms, so a 3000 ms limit allows 61 polls. It succeeds only when all four chips
     return OK with a non-zero temperature in the same poll; a failed call counts as not yet
     filled. */
  for (unsigned waited = 0; waited <= ms; waited += 50) {
    int filled = 1;
    for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr) {
      uint8_t temp = 0;
      if (telv.TelvTempGet(addr, &temp) != TELV_OK || temp == 0) filled = 0;
    }
    if (filled) return 1;
    SleepMs(50);
  }
  return 0;
}

static void ReadingsAfterSampling(void) {
  CHECK(WaitForSampler(3000), "no sampled temperature within 3 s");
  for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr) {
    uint8_t temp = 0, reading = 0, count = 0;
    CHECK(telv.TelvTempGet(addr, &temp) == TELV_OK, "TelvTempGet(0x%02X)", (unsigned)addr);
    /* The temperature is read as a signed byte and must lie between 30 and 60 degrees. */
    CHECK((int8_t)temp >= 30 && (int8_t)temp <= 60, "0x%02X: %d degrees", (unsigned)addr,
          (int8_t)temp);
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
      CHECK(telv.TelvVoltGet(addr, ch, &reading) == TELV_OK, "TelvVoltGet");
      /* Near three quarters of full scale (192), one rail of one chip about 12 % high. */
      CHECK(reading >= 180 && reading <= 225, "0x%02X channel %u: %u", (unsigned)addr, (unsigned)ch,
            reading);
    }
    for (uint32_t fan = 0; fan < kFans; ++fan) {
      CHECK(telv.TelvFanCountGet(addr, fan, &count) == TELV_OK, "TelvFanCountGet");
      /* Only the second fan of the fourth chip (0x2F) is stopped and must read the full count of
         255. Every other fan must count between 1 and 254. */
      const int stopped = addr == kFirstChip + 3 && fan == 1;
      CHECK(stopped ? count == 255 : count > 0 && count < 255, "0x%02X fan %u: count %u",
            (unsigned)addr, (unsigned)fan, count);
    }
  }
}

/* Takes the six channel readings of chip 0x2C once, then compares all six every 250 ms. The first
   change ends the wait; otherwise it gives up after 32 polls, about 8 s. */
static void ReadingsMove(void) {
  uint8_t first[kChannels];
  for (uint32_t ch = 0; ch < kChannels; ++ch) telv.TelvVoltGet(kFirstChip, ch, &first[ch]);
  int moved = 0;
  for (unsigned waited = 0; waited < 8000 && !moved; waited += 250) {
    SleepMs(250);
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
      uint8_t now = 0;
      telv.TelvVoltGet(kFirstChip, ch, &now);
      if (now != first[ch]) moved = 1;
    }
  }
  CHECK(moved, "no voltage reading of chip 0x2C changed within 8 s");
}

/* ---------------------------------------------------------------------------------------------
 * Limits and divisors: what is written is read back.
 */
static void LimitsHoldWhatIsWritten(void) {
  /* Signed, 0xC9 is -55 and 0x7F is 127, the two ends of the accepted temperature range; 0x00 and
     0x3C lie inside it. */
  static const uint8_t kTempValues[] = {0xC9, 0x00, 0x3C, 0x7F};
  static const uint8_t kByteValues[] = {0x00, 0x5A, 0xA5, 0xFF};
  uint8_t got = 0;
  for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr) {
    for (unsigned v = 0; v < 4; ++v) {
      for (uint32_t sel = 0; sel < 2; ++sel) {
        CHECK(telv.TelvTempLimitSet(addr, sel, kTempValues[v]) == TELV_OK, "TelvTempLimitSet");
        CHECK(telv.TelvTempLimitGet(addr, sel, &got) == TELV_OK && got == kTempValues[v],
              "0x%02X temp limit %u: wrote 0x%02X, read 0x%02X", (unsigned)addr, (unsigned)sel,
              kTempValues[v], got);
      }
      for (uint32_t ch = 0; ch < kChannels; ++ch)
        for (uint32_t sel = 0; sel < 2; ++sel) {
          /* Channel and selector are mixed into the value, so a write that lands in another limit
             register reads back wrong. For example, v = 1, channel 2 and selector 1 give 0x5A ^
             0x04 ^ 0x01 = 0x5F. The twelve values for one v are all distinct. */
          const uint8_t value = (uint8_t)(kByteValues[v] ^ (ch << 1) ^ sel);
          CHECK(telv.TelvVoltLimitSet(addr, ch, sel, value) == TELV_OK, "TelvVoltLimitSet");
          CHECK(telv.TelvVoltLimitGet(addr, ch, sel, &got) == TELV_OK && got == value,
                "0x%02X channel %u limit %u: wrote 0x%02X, read 0x%02X", (unsigned)addr,
                (unsigned)ch, (unsigned)sel, value, got);
        }
      for (uint32_t fan = 0; fan < kFans; ++fan) {
        CHECK(telv.TelvFanLimitSet(addr, fan, kByteValues[v]) == TELV_OK, "TelvFanLimitSet");
        CHECK(telv.TelvFanLimitGet(addr, fan, &got) == TELV_OK && got == kByteValues[v],
              "0x%02X fan %u limit: wrote 0x%02X, read 0x%02X", (unsigned)addr, (unsigned)fan,
              kByteValues[v], got);
      }
    }
    /* Selector 2 is the hysteresis; every value from 0 to 7 must read back. */
    for (uint32_t hyst = 0; hyst <= 7; ++hyst) {
      CHECK(telv.TelvTempLimitSet(addr, 2, hyst) == TELV_OK, "TelvTempLimitSet(2)");
      CHECK(telv.TelvTempLimitGet(addr, 2, &got) == TELV_OK && got == hyst,
            "hysteresis: wrote %u, read %u", (unsigned)hyst, got);
    }
  }
}

/* The VID expected of each chip, indexed by addr - kFirstChip. */
static const uint8_t kVid[kChips] = {0x0A, 0x0A, 0x13, 0x05};

/* All sixteen divisor pairs are tried on each chip. Setting one fan's divisor must leave the other
   fan's divisor and the VID as they were. got0 and got1 start at 9, outside 0-3, so a Get that
   reports success without writing cannot pass. */
static void DivisorsKeepTheOtherFieldAndVid(void) {
  for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr)
    for (uint32_t d0 = 0; d0 <= 3; ++d0)
      for (uint32_t d1 = 0; d1 <= 3; ++d1) {
        uint8_t got0 = 9, got1 = 9, vid = 0;
        CHECK(telv.TelvFanDivisorSet(addr, 0, d0) == TELV_OK, "TelvFanDivisorSet(0)");
        CHECK(telv.TelvFanDivisorSet(addr, 1, d1) == TELV_OK, "TelvFanDivisorSet(1)");
        CHECK(telv.TelvFanDivisorGet(addr, 0, &got0) == TELV_OK && got0 == d0,
              "0x%02X fan 0 divisor: wrote %u, read %u", (unsigned)addr, (unsigned)d0, got0);
        CHECK(telv.TelvFanDivisorGet(addr, 1, &got1) == TELV_OK && got1 == d1,
              "0x%02X fan 1 divisor: wrote %u, read %u", (unsigned)addr, (unsigned)d1, got1);
        CHECK(telv.TelvVidGet(addr, &vid) == TELV_OK && vid == kVid[addr - kFirstChip],
              "0x%02X VID 0x%02X after divisors %u/%u", (unsigned)addr, vid, (unsigned)d0,
              (unsigned)d1);
      }
}

/* A reading above its high limit raises its alarm bit (status 1 bit 1 for channel 0), within
 * one status window once the limit is written; a wide window clears it again. */
static int WaitForAlarm(int want_set, unsigned ms) {
  /* Polls every 100 ms, up to ms / 100 + 1 times. It returns as soon as bit 1 of the first status
     byte equals want_set, which is 0 or 1. */
  for (unsigned waited = 0; waited <= ms; waited += 100) {
    uint8_t s1 = 0, s2 = 0;
    if (telv.TelvStatusGet(kFirstChip, &s1, &s2) == TELV_OK && ((s1 >> 1) & 1) == want_set)
      return 1;
    SleepMs(100);
  }
  return 0;
}

/* First channel 0's limits are widened to 0x00-0xFF, so its alarm must clear. Then the high limit
   drops to 0x10, far below the sampled readings near 192, so the alarm must rise. Finally bit 0x20
   of the first byte and bits 0x7C of the second must read zero. */
static void AlarmsFollowLimits(void) {
  uint8_t s1 = 0xFF, s2 = 0xFF;
  CHECK(telv.TelvVoltLimitSet(kFirstChip, 0, 0, 0x00) == TELV_OK, "low limit");
  CHECK(telv.TelvVoltLimitSet(kFirstChip, 0, 1, 0xFF) == TELV_OK, "high limit");
  CHECK(WaitForAlarm(0, 2000), "channel 0 alarm still set inside limits 0x00-0xFF");
  CHECK(telv.TelvVoltLimitSet(kFirstChip, 0, 1, 0x10) == TELV_OK, "high limit");
  CHECK(WaitForAlarm(1, 2000), "channel 0 alarm not raised above a high limit of 0x10");
  CHECK(telv.TelvStatusGet(kFirstChip, &s1, &s2) == TELV_OK, "TelvStatusGet");
  CHECK((s1 & 0x20) == 0 && (s2 & 0x7C) == 0, "status bytes not masked: 0x%02X 0x%02X", s1, s2);
}

static void VidAndDac(void) {
  for (uint32_t addr = kFirstChip; addr < kFirstChip + kChips; ++addr) {
    uint8_t vid = 0;
    CHECK(telv.TelvVidGet(addr, &vid) == TELV_OK && vid == kVid[addr - kFirstChip],
          "0x%02X VID 0x%02X, expected 0x%02X", (unsigned)addr, vid, kVid[addr - kFirstChip]);
    /* Writes 0x80 + addr, for example 0xAC to chip 0x2C. Only the result code is checked; nothing
       reads the DAC back. */
    CHECK(telv.TelvDacSet(addr, 0x80 + addr) == TELV_OK, "TelvDacSet(0x%02X)", (unsigned)addr);
  }
}

static void Release(void) {
  /* Four chips in force (the second TelvInit of 0x2C was not counted). */
  CHECK(telv.TelvDeInit(0x2C) == 3, "first release");
  /* Releasing a chip that is not active leaves the count unchanged, so this second release of 0x2C
     still returns 3. */
  CHECK(telv.TelvDeInit(0x2C) == 3, "release of a chip no longer active");
  CHECK(telv.TelvDeInit(0x2D) == 2, "second release");
  CHECK(telv.TelvDeInit(0x2E) == 1, "third release");
  /* The last release is only required to return non-zero. The call after it must return 0, because
     nothing is left to release. */
  CHECK(telv.TelvDeInit(0x2F) != 0, "last release (closes the simulated host)");
  CHECK(telv.TelvDeInit(0x2F) == 0, "nothing left to release");
  /* The chips can be taken again, and keep what was written to them. */
  uint8_t got = 0;
  /* After the full release, a chip must initialise again and answer a limit read; only the result
     codes are checked. */
  CHECK(telv.TelvInit(0x2D) == TELV_OK, "TelvInit after the last release");
  CHECK(telv.TelvFanLimitGet(0x2D, 0, &got) == TELV_OK, "TelvFanLimitGet after re-init");
  CHECK(telv.TelvDeInit(0x2D) != 0, "release");
}

/* Exits with 2 on bad usage and with 1 on a load failure or a missing export. Both of those paths
   still print the "N passed, N failed" summary line. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: telv_sim_check PATH_TO_LIBRARY\n");
    return 2;
  }
  Library lib = OpenLibrary(argv[1]);
  if (lib == NULL) {
    printf("FAIL  cannot load %s\n0 passed, 1 failed\n", argv[1]);
    return 1;
  }
  int missing = 0;
/* All sixteen exports are looked up before giving up, so every missing export is reported. Each
   untyped Symbol result is cast to its member's pointer type. */
#define TELV_RESOLVE(name)                           \
  telv.name = (__typeof__(name)*)Symbol(lib, #name); \
  if (telv.name == NULL) {                           \
    printf("FAIL  %s is not exported\n", #name);     \
    ++missing;                                       \
  }
  TELV_EXPORTS(TELV_RESOLVE)
#undef TELV_RESOLVE
  if (missing) {
    printf("0 passed, %d failed\n", missing);
    return 1;
  }
  /* The order matters: the refused calls run before any TelvInit, the readings cases need the four
     initialised chips, and Release must come last because it frees them all. */
  Run("arguments out of range are refused with 87 and no result byte", RefusedArguments);
  Run("the four built-in chips initialise", InitFourChips);
  Run("the sampler fills plausible readings", ReadingsAfterSampling);
  Run("readings move over time", ReadingsMove);
  Run("limits hold what is written", LimitsHoldWhatIsWritten);
  Run("fan divisors keep the other field and the VID bits", DivisorsKeepTheOtherFieldAndVid);
  Run("alarm bits follow the limits", AlarmsFollowLimits);
  Run("VID codes and the DAC", VidAndDac);
  Run("release counts, then the chips can be taken again", Release);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
