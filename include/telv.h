/*
 * telv: LM81 hardware monitors on the SMBus.
 *
 * Up to four LM81 chips, at the 7-bit SMBus addresses 0x2C to 0x2F, are reached through the SMBus
 * host driver "\\.\SMB0". Every value crosses this interface as a raw 8-bit register content or
 * field; the library converts no units.
 *
 * Conventions shared by every function:
 * - Each integer argument is a 32-bit value of which only the low 8 bits count: 0x12C names chip
 *   0x2C, a selector of 0x101 is selector 1.
 * - Results are Windows system error codes (TELV_OK and the codes below), except TelvDeInit's,
 *   which is a count (see there).
 * - The chip address is checked first. Every other invalid argument is refused before any bus
 *   traffic too, with one exception: TelvFanDivisorGet reads its register before it checks the
 *   fan selector.
 * - Result pointers must point to writable bytes; a null pointer is refused with
 *   TELV_ERROR_INVALID_PARAMETER before any bus traffic. A result byte is written only when the
 *   function returns TELV_OK, with two exceptions: TelvFanDivisorGet with a bad fan selector
 *   leaves the whole register byte there, and TelvVidGet whose second read fails leaves bits 0-3.
 * - A failed register transfer is never retried.
 * - Cached readings (TelvTempGet, TelvVoltGet, TelvFanCountGet) are readings only when the
 *   sampler read them: a chip's cached values count from the sampler's first complete pass over
 *   the chip after its TelvInit (at most one pause of about 1 s and one pass later) and stop
 *   counting from a pass whose reads of the chip fail, until the next complete one. While they do
 *   not count, the three getters return TELV_ERROR_IO_DEVICE and leave the result byte alone.
 *   This is deliberate, and a difference from the interface's classic behaviour, which answered
 *   TELV_OK with whatever the cache held (zeros before the first pass, the last good bytes for
 *   ever once the chip stopped answering): a failure must not pass for a reading, and a fan
 *   controller must not drive a fan from a temperature that was never measured or is minutes old. Releasing a chip leaves its last complete readings counting.
 * - Threads: all functions may be called from any thread. TelvInit, TelvDeInit and the release
 *   inside TelvDacSet take a lock of the library, so that no interleaving of calls can corrupt the
 *   count of initialisations or leave the device or the sampler behind. The last release takes
 *   the device out of use, waits for the sampler's last request and for transfers under way on
 *   other threads, then closes it; a transfer that starts after that fails with
 *   TELV_ERROR_IO_DEVICE and never reaches the device. Keep TelvInit and TelvDeInit apart from
 *   your other calls when those must not fail so.
 * - Windows loader lock: call no function from DllMain or from a DLL's static constructors or
 *   destructors, with one exception: TelvDeInit may release chips from DLL_PROCESS_DETACH or from
 *   a static destructor (a wrapper DLL's clean-up); it returns without waiting for any thread to
 *   end. TelvInit must never be called there (it starts a thread). While the process ends
 *   (DLL_PROCESS_DETACH with a non-null reserved argument) TelvDeInit never waits at all: when
 *   the system ended another thread inside TelvInit, TelvDeInit or TelvDacSet, it releases
 *   nothing and returns the current count, and the system closes the device with the process.
 * - Linux, fork: the child of a fork (without exec) starts with no chip initialised and without
 *   the parent's adapter file; the parent is unaffected. The child drops the file as it starts
 *   running: until then it shares the parent's exclusive lock on the adapter, so a parent that
 *   releases its last chip and initialises again right after the fork may get
 *   ERROR_SHARING_VIOLATION (32) for that moment.
 * - On Windows every function uses the standard calling convention (__stdcall) and is exported
 *   by its plain name.
 */
#ifndef TELV_H
#define TELV_H

#include <stdint.h>

#if defined(_WIN32)
#define TELV_CALL __stdcall
#if defined(TELV_BUILDING_LIBRARY)
#define TELV_API
#else
#define TELV_API __declspec(dllimport)
#endif
#else
#define TELV_CALL
#if defined(TELV_BUILDING_LIBRARY)
#define TELV_API __attribute__((visibility("default")))
#else
#define TELV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: Windows system error codes. */
#define TELV_OK 0u                        /* ERROR_SUCCESS: the call did what it was asked */
#define TELV_ERROR_INVALID_PARAMETER 87u  /* address, selector or value out of range */
#define TELV_ERROR_IO_DEVICE 1117u        /* a register transfer failed */
#define TELV_ERROR_GEN_FAILURE 31u        /* TelvInit: the sampler thread did not start */

/*
 * TelvInit: make chip `addr` (0x2C to 0x2F) ready for use.
 * The first initialisation in force opens "\\.\SMB0" and starts the background sampler, which
 * reads the chip's readings about once a second. The chip's limit and configuration registers are
 * then programmed (27 register transfers) and the chip is marked active.
 * Returns TELV_OK (also when the chip was active already: nothing is done then and it is not
 * counted again, so one TelvDeInit releases it), TELV_ERROR_INVALID_PARAMETER,
 * TELV_ERROR_IO_DEVICE (a transfer failed; the initialisation is undone, registers already written
 * keep their values), TELV_ERROR_GEN_FAILURE, or the system's error code of a failed open of the
 * device (for example 2 when no driver provides it). On Linux, an adapter path that exists but is
 * no character device (a file, a folder: not an i2c-dev node) is refused with 1200
 * (ERROR_BAD_DEVICE) before it is opened.
 */
TELV_API uint32_t TELV_CALL TelvInit(uint32_t addr);

/*
 * TelvDeInit: release chip `addr`, initialised by TelvInit.
 * The result is not a result code like the others' but a count:
 * - when other initialisations remain in force: their number (1 to 3);
 * - after the last one (the sampler stopped, the device closed): 1 when the close succeeded, 0
 *   when it failed;
 * - for an address outside 0x2C to 0x2F or a chip that is not active: nothing is released and the
 *   current count is returned (0 when no chip is initialised).
 * So 1 means either "one chip still initialised" or "closed"; a caller that needs to know which
 * keeps its own count.
 */
TELV_API uint32_t TELV_CALL TelvDeInit(uint32_t addr);

/*
 * TelvTempGet: the last sampled temperature reading (register 0x27, a signed byte in degrees C)
 * into *temp. No bus traffic. Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or
 * TELV_ERROR_IO_DEVICE (no complete sampling pass since TelvInit, or the last pass failed on the
 * chip; *temp unchanged).
 */
TELV_API uint32_t TELV_CALL TelvTempGet(uint32_t addr, uint8_t* temp);

/*
 * TelvTempLimitGet: temperature limit `sel` into *limit: 0 = register 0x38, 1 = register 0x39
 * (whole bytes, signed), 2 = bits 0-2 of register 0x3A (0 to 7).
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER (selector above 2) or TELV_ERROR_IO_DEVICE
 * (*limit unchanged).
 */
TELV_API uint32_t TELV_CALL TelvTempLimitGet(uint32_t addr, uint32_t sel, uint8_t* limit);

/*
 * TelvTempLimitSet: write temperature limit `sel`. Selectors 0 and 1 take a signed value from -55
 * to 127 (bytes 0xC9 to 0x7F) as the whole register byte; selector 2 takes 0 to 7 into bits 0-2 of
 * register 0x3A, keeping its bits 3-7 (read first, then written: two transfers).
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE.
 */
TELV_API uint32_t TELV_CALL TelvTempLimitSet(uint32_t addr, uint32_t sel, uint32_t value);

/*
 * TelvVoltGet: the last sampled reading of voltage channel `ch` (0 to 5; registers 0x21, 0x20,
 * 0x22, 0x23, 0x24, 0x25 in this order) into *reading. No bus traffic.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE (not sampled, as for
 * TelvTempGet; *reading unchanged).
 */
TELV_API uint32_t TELV_CALL TelvVoltGet(uint32_t addr, uint32_t ch, uint8_t* reading);

/*
 * TelvVoltLimitGet: the low (`sel` 0) or high (`sel` 1) limit of voltage channel `ch` into
 * *limit. Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE (*limit
 * unchanged).
 */
TELV_API uint32_t TELV_CALL TelvVoltLimitGet(uint32_t addr, uint32_t ch, uint32_t sel,
                                             uint8_t* limit);

/*
 * TelvVoltLimitSet: write the low (`sel` 0) or high (`sel` 1) limit of voltage channel `ch`; any
 * byte is accepted, the other limit is left alone.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE.
 */
TELV_API uint32_t TELV_CALL TelvVoltLimitSet(uint32_t addr, uint32_t ch, uint32_t sel,
                                             uint32_t value);

/*
 * TelvFanCountGet: the last sampled count of fan `fan` (0: register 0x28, 1: register 0x29) into
 * *count. No bus traffic. Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE
 * (not sampled, as for TelvTempGet; *count unchanged).
 */
TELV_API uint32_t TELV_CALL TelvFanCountGet(uint32_t addr, uint32_t fan, uint8_t* count);

/*
 * TelvFanDivisorGet: the 2-bit divisor field of fan `fan` (bits 4-5 or 6-7 of register 0x47) into
 * *divisor. The register is read before the fan selector is checked: with a selector other than
 * 0 or 1 the result is TELV_ERROR_INVALID_PARAMETER and *divisor holds the whole register byte.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE (*divisor unchanged).
 */
TELV_API uint32_t TELV_CALL TelvFanDivisorGet(uint32_t addr, uint32_t fan, uint8_t* divisor);

/*
 * TelvFanDivisorSet: set the divisor field (0 to 3) of fan `fan` in register 0x47, keeping the
 * register's other bits (read, then written: two transfers).
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE.
 */
TELV_API uint32_t TELV_CALL TelvFanDivisorSet(uint32_t addr, uint32_t fan, uint32_t divisor);

/*
 * TelvFanLimitGet: the limit of fan `fan` (register 0x3B or 0x3C) into *limit.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE (*limit unchanged).
 */
TELV_API uint32_t TELV_CALL TelvFanLimitGet(uint32_t addr, uint32_t fan, uint8_t* limit);

/*
 * TelvFanLimitSet: write the limit of fan `fan`; any byte is accepted.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE.
 */
TELV_API uint32_t TELV_CALL TelvFanLimitSet(uint32_t addr, uint32_t fan, uint32_t value);

/*
 * TelvStatusGet: the chip's status registers, masked: *status1 = register 0x41 AND 0xDF,
 * *status2 = register 0x42 AND 0x83. Each chip's pair is read at most once per 401 ms; calls
 * inside that window are answered from the chip's cached pair without bus traffic.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE (bytes unchanged).
 */
TELV_API uint32_t TELV_CALL TelvStatusGet(uint32_t addr, uint8_t* status1, uint8_t* status2);

/*
 * TelvVidGet: the 5-bit VID code into *vid: bits 0-3 from register 0x47, bit 4 from bit 0 of
 * register 0x49. Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE; when the
 * second read fails *vid holds bits 0-3 already, when the first fails it is unchanged.
 */
TELV_API uint32_t TELV_CALL TelvVidGet(uint32_t addr, uint8_t* vid);

/*
 * TelvDacSet: write the DAC output register 0x19; any byte is accepted.
 * Returns TELV_OK, TELV_ERROR_INVALID_PARAMETER or TELV_ERROR_IO_DEVICE. A failed write also
 * releases the chip as TelvDeInit does (when it is active, and only the initialisation in force
 * when the write began: one that another thread released and made anew meanwhile stays);
 * initialise it again to go on. When
 * that was the last chip, the device is closed as by the last TelvDeInit: taken out of use at
 * once (later transfers fail without reaching it) and closed as soon as no transfer of another
 * thread holds it, so that another process can open the adapter.
 */
TELV_API uint32_t TELV_CALL TelvDacSet(uint32_t addr, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* TELV_H */
