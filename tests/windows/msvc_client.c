/*
 * A client built the way an MSVC toolchain builds it: compiled by clang for the *-pc-windows-msvc
 * targets with include/telv.h and linked by lld-link against telv.lib and a kernel32 import library
 * only, with no C runtime (its own entry point; output through WriteFile). Its import table shows
 * what an MSVC-built caller asks telv.dll for (tests/windows/check_msvc_link.sh reads it).
 *
 * Run (64-bit, under Wine, with the simulated SMBus driver started), it drives a chip through the
 * import library's thunks into the real telv.dll and the driver. Prints "msvc client: ok" and exits
 * with 0, or names each failed call and exits with 1.
 */
#include "telv.h"

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void Print(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length] != 0) ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static int failures;

static void Expect(int ok, const char* what) {
  if (ok) return;
  ++failures;
  Print("msvc client: FAIL ");
  Print(what);
  Print("\n");
}

/* Every export, by address: each becomes an import of the program (kept: external linkage). */
const void* const kTelvExports[] = {
    (const void*)TelvInit,          (const void*)TelvDeInit,        (const void*)TelvTempGet,
    (const void*)TelvTempLimitGet,  (const void*)TelvTempLimitSet,  (const void*)TelvVoltGet,
    (const void*)TelvVoltLimitGet,  (const void*)TelvVoltLimitSet,  (const void*)TelvFanCountGet,
    (const void*)TelvFanDivisorGet, (const void*)TelvFanDivisorSet, (const void*)TelvFanLimitGet,
    (const void*)TelvFanLimitSet,   (const void*)TelvStatusGet,     (const void*)TelvVidGet,
    (const void*)TelvDacSet,
};

void mainCRTStartup(void) {
  for (unsigned i = 0; i < sizeof kTelvExports / sizeof kTelvExports[0]; ++i)
    Expect(kTelvExports[i] != 0, "an import is not bound");

  uint8_t byte = 0x77, second = 0x77;
  Expect(TelvInit(0x30) == TELV_ERROR_INVALID_PARAMETER, "TelvInit(0x30) is not refused");
  Expect(TelvVoltLimitSet(0x2C, 6, 0, 0) == TELV_ERROR_INVALID_PARAMETER,
         "TelvVoltLimitSet of channel 6 is not refused");

  /* Through the driver: TelvInit programs the chip's limits, which then read back. */
  Expect(TelvInit(0x2C) == TELV_OK, "TelvInit(0x2C) through the driver");
  Expect(TelvTempLimitGet(0x2C, 0, &byte) == TELV_OK && byte == 0xC9,
         "TelvTempLimitGet(0) is not the 0xC9 that TelvInit wrote");
  Expect(TelvVoltLimitGet(0x2C, 4, 1, &byte) == TELV_OK && byte == 0xFF,
         "TelvVoltLimitGet(4, high) is not the 0xFF that TelvInit wrote");
  Expect(TelvFanLimitSet(0x2C, 1, 0x9A) == TELV_OK, "TelvFanLimitSet");
  Expect(TelvFanLimitGet(0x2C, 1, &byte) == TELV_OK && byte == 0x9A,
         "TelvFanLimitGet does not read back 0x9A");
  Expect(TelvStatusGet(0x2C, &byte, &second) == TELV_OK, "TelvStatusGet");
  Expect(TelvDeInit(0x2C) != 0, "the last TelvDeInit does not report a clean close");

  Print(failures == 0 ? "msvc client: ok\n" : "msvc client: FAILED\n");
  ExitProcess(failures == 0 ? 0 : 1);
}
