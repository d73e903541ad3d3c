#include "bus/smbus.h"

#include <cstring>

namespace telv {

std::atomic<HANDLE> DeviceHandle{INVALID_HANDLE_VALUE};
std::atomic<uint32_t> TransfersUnderWay{0};

DWORD DeviceOpen() {
  HANDLE handle = CreateFileA(kSmbDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = (handle == INVALID_HANDLE_VALUE) ? GetLastError() : ERROR_SUCCESS;
  DeviceHandle.store(handle);
  return error;
}

// Out of use first, then the wait. Both sides use sequentially consistent operations (a transfer
// raises the count, then reads the handle; the close swaps the handle, then reads the count), so
// either the transfer sees the handle out of use or the close sees the transfer under way.
BOOL DeviceClose(bool wait_for_transfers) {
  HANDLE handle = DeviceHandle.exchange(INVALID_HANDLE_VALUE);
  if (wait_for_transfers)
    while (TransfersUnderWay.load() != 0) SwitchToThread();
  return CloseHandle(handle);
}

void DeviceForget() { DeviceHandle.store(INVALID_HANDLE_VALUE); }

void SmbRequestFill(SmbRequest* request, uint8_t protocol, uint8_t addr, uint8_t reg,
                    uint8_t value) {
  std::memset(request->bytes, 0, sizeof request->bytes);
  request->bytes[kSmbProtocol] = protocol;
  request->bytes[kSmbAddress] = addr;
  request->bytes[kSmbCommand] = reg;
  request->bytes[kSmbLength] = 1;
  request->bytes[kSmbData] = value;
}

// One device-control request with the block as both input and output buffer, counted as under
// way from before the handle is read until the request is over.
static bool SmbTransfer(SmbRequest* request) {
  TransfersUnderWay.fetch_add(1);
  DWORD returned = 0;
  const bool ok = DeviceIoControl(DeviceHandle.load(), kSmbControlCode, request->bytes,
                                  kSmbRequestSize, request->bytes, kSmbRequestSize, &returned,
                                  nullptr) != FALSE;
  TransfersUnderWay.fetch_sub(1, std::memory_order_release);
  return ok;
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
