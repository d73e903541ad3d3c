#include "bus/smbus.h"

#include <cstring>

namespace telv {

std::atomic<HANDLE> DeviceHandle{INVALID_HANDLE_VALUE};
// A handle taken out of use but not yet closed; changed only under the lifetime lock.
static HANDLE DeviceRetired = INVALID_HANDLE_VALUE;

DWORD DeviceOpen() {
  HANDLE handle = CreateFileA(kSmbDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = (handle == INVALID_HANDLE_VALUE) ? GetLastError() : ERROR_SUCCESS;
  DeviceHandle.store(handle);
  return error;
}

BOOL DeviceClose() {
  BOOL closed = CloseHandle(DeviceHandle.load());
  DeviceHandle.store(INVALID_HANDLE_VALUE);
  return closed;
}

void DeviceRetire() { DeviceRetired = DeviceHandle.exchange(INVALID_HANDLE_VALUE); }

void DeviceCloseRetired() {
  if (DeviceRetired == INVALID_HANDLE_VALUE) return;
  CloseHandle(DeviceRetired);
  DeviceRetired = INVALID_HANDLE_VALUE;
}

void DeviceForget() {
  DeviceHandle.store(INVALID_HANDLE_VALUE);
  DeviceRetired = INVALID_HANDLE_VALUE;
}

void SmbRequestFill(SmbRequest* request, uint8_t protocol, uint8_t addr, uint8_t reg,
                    uint8_t value) {
  std::memset(request->bytes, 0, sizeof request->bytes);
  request->bytes[kSmbProtocol] = protocol;
  request->bytes[kSmbAddress] = addr;
  request->bytes[kSmbCommand] = reg;
  request->bytes[kSmbLength] = 1;
  request->bytes[kSmbData] = value;
}

// One device-control request with the block as both input and output buffer.
static bool SmbTransfer(SmbRequest* request) {
  DWORD returned = 0;
  return DeviceIoControl(DeviceHandle.load(), kSmbControlCode, request->bytes, kSmbRequestSize,
                         request->bytes, kSmbRequestSize, &returned, nullptr) != FALSE;
}

uint32_t ChipRegGet(uint8_t addr, uint8_t reg, uint8_t* value) {
  SmbRequest request;
  SmbRequestFill(&request, kSmbReadByte, addr, reg, 0);
  if (!SmbTransfer(&request)) return 0;
  *value = request.bytes[kSmbData];
  return 1;
}

uint32_t ChipRegSet(uint8_t addr, uint8_t reg, uint8_t value) {
  SmbRequest request;
  SmbRequestFill(&request, kSmbWriteByte, addr, reg, value);
  return SmbTransfer(&request) ? 1 : 0;
}

}  // namespace telv
