// The channel to the SMBus host driver "\\.\SMB0": the device handle and the two register
// transfers every other part of the library is built on. Each transfer is exactly one synchronous
// device-control request carrying one 37-byte request block; nothing is retried or locked here.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

namespace telv {

// The driver's device path, control code and request block.
inline constexpr char kSmbDevicePath[] = "\\\\.\\SMB0";
inline constexpr DWORD kSmbControlCode = 0x222000;  // FILE_DEVICE_UNKNOWN, 0x800, buffered, any
inline constexpr uint32_t kSmbRequestSize = 37;

// Byte offsets and protocol codes of the request block: five header bytes, 32 data bytes.
enum SmbRequestField : uint8_t {
  kSmbStatus = 0,
  kSmbProtocol = 1,
  kSmbAddress = 2,
  kSmbCommand = 3,
  kSmbLength = 4,
  kSmbData = 5,
};
inline constexpr uint8_t kSmbWriteByte = 4;
inline constexpr uint8_t kSmbReadByte = 5;

struct SmbRequest {
  uint8_t bytes[kSmbRequestSize];
};
static_assert(sizeof(SmbRequest) == kSmbRequestSize);

// The process-wide handle of the opened device; INVALID_HANDLE_VALUE while not open. Transfers of
// the sampler and of callers read it side by side, so it is one atomic word.
extern std::atomic<HANDLE> DeviceHandle;
// Transfers under way: raised before a transfer reads DeviceHandle, lowered once its request is
// over. The close waits for it to reach zero, so that no request ever runs on a closed handle.
extern std::atomic<uint32_t> TransfersUnderWay;

// Opens the device into DeviceHandle. Returns ERROR_SUCCESS or the system's last error code,
// taken at once and unchanged.
DWORD DeviceOpen();
// Takes DeviceHandle out of use, waits until no transfer holds it any more, and closes it; it is
// not open afterwards in any case. Returns CloseHandle's result. A transfer that starts after the
// handle went out of use fails without a request. `wait_for_transfers` false skips the wait: at
// process termination (Windows) the system has ended every other thread, and one it ended inside
// a transfer never lowers the count of transfers under way.
BOOL DeviceClose(bool wait_for_transfers);
// Forgets the handle without closing it: the child of a fork, whose platform layer has dropped
// the parent's handles.
void DeviceForget();

// Reads one register of one chip into *value; on failure *value is left as it was.
// Returns 1 on success, 0 when the driver call failed.
uint32_t ChipRegGet(uint8_t addr, uint8_t reg, uint8_t* value);
// Writes one register of one chip. Returns 1 on success, 0 when the driver call failed.
uint32_t ChipRegSet(uint8_t addr, uint8_t reg, uint8_t value);

// Fills a request block as the transfers send it; exposed so that tools and tests build the very
// same bytes.
void SmbRequestFill(SmbRequest* request, uint8_t protocol, uint8_t addr, uint8_t reg,
                    uint8_t value);

}  // namespace telv
