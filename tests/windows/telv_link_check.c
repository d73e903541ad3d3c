/*
 * A client linked against telv's import library, compiled with the public header as any C caller
 * is. Its import table shows what a compiled caller asks telv.dll for: the check script
 * (check_pe_tables.sh) requires the sixteen plain names, in the 32-bit build too, where the
 * header's __stdcall makes the compiler refer to the decorated symbols (TelvInit@4) that the import
 * library maps to the plain names.
 *
 * Run (64-bit, under Wine: scripts/test-windows.sh), the loader must bind all sixteen imports, and
 * a few calls that need no driver go through the import library's thunks.
 */
#include <stdio.h>

#include "telv.h"

int main(void) {
  /* Every export, by address: each becomes an import of the program. */
  const void* const exports[] = {
      (const void*)TelvInit,          (const void*)TelvDeInit,        (const void*)TelvTempGet,
      (const void*)TelvTempLimitGet,  (const void*)TelvTempLimitSet,  (const void*)TelvVoltGet,
      (const void*)TelvVoltLimitGet,  (const void*)TelvVoltLimitSet,  (const void*)TelvFanCountGet,
      (const void*)TelvFanDivisorGet, (const void*)TelvFanDivisorSet, (const void*)TelvFanLimitGet,
      (const void*)TelvFanLimitSet,   (const void*)TelvStatusGet,     (const void*)TelvVidGet,
      (const void*)TelvDacSet,
  };
  int failures = 0;
  for (unsigned i = 0; i < sizeof exports / sizeof exports[0]; ++i)
    if (exports[i] == NULL) ++failures;

  /* Calls that need no driver: refused addresses, the never sampled cache, nothing to release. */
  uint8_t byte = 0x77;
  if (TelvInit(0x30) != TELV_ERROR_INVALID_PARAMETER) ++failures;
  if (TelvVoltLimitSet(0x2C, 6, 0, 0) != TELV_ERROR_INVALID_PARAMETER) ++failures;
  if (TelvTempGet(0x2C, &byte) != TELV_ERROR_IO_DEVICE || byte != 0x77) ++failures;
  if (TelvDeInit(0x2C) != 0) ++failures;
  printf("link check: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
