#include "bus/smbus.h"

#include <cstring>

namespace telv {

std::atomic<HANDLE> DeviceHandle{INVALID_HANDLE_VALUE};
std::atomic<uint32_t> TransfersUnderWay{0};

// The close's wait for the transfers under way. A close that finds transfers under way makes an
// auto-reset event and publishes it in DrainEvent; a transfer that brings TransfersUnderWay to
// zero while one is published sets it, and the close sleeps on it. The close withdraws the event
// and waits for the transfers that are setting it (EventSetters, a few instructions each) before
// it closes the event, so that no transfer ever sets a closed handle.
static std::atomic<HANDLE> DrainEvent{nullptr};
static std::atomic<uint32_t> EventSetters{0};

DWORD DeviceOpen() {
  HANDLE handle = CreateFileA(kSmbDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = (handle == INVALID_HANDLE_VALUE) ? GetLastError() : ERROR_SUCCESS;
  DeviceHandle.store(handle);
  return error;
}

// Out of use first, then the wait. Both sides use sequentially consistent operations (a transfer
// raises the count, then reads the handle; the close swaps the handle, then reads the count), so
// either the transfer sees the handle out of use or the close sees the transfer under way. The
// same holds for the event (the close publishes it, then reads the count; a transfer lowers the
// count, then reads DrainEvent), so the transfer that the close waits for always sets it. Without
// an event (none could be made) the close yields until the count is zero.
static void TransfersDrain() {
  if (TransfersUnderWay.load() == 0) return;
  HANDLE drained = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DrainEvent.store(drained);
  while (TransfersUnderWay.load() != 0) {
    if (drained == nullptr || WaitForSingleObject(drained, INFINITE) != WAIT_OBJECT_0)
      SwitchToThread();
  }
  DrainEvent.store(nullptr);
  while (EventSetters.load() != 0) SwitchToThread();
  if (drained != nullptr) CloseHandle(drained);
}

BOOL DeviceClose(bool wait_for_transfers) {
  HANDLE handle = DeviceHandle.exchange(INVALID_HANDLE_VALUE);
  if (wait_for_transfers) TransfersDrain();
  return CloseHandle(handle);
}

// In the child of a fork only the forking thread exists: no transfer is under way there, whatever
// the parent's other threads were doing (and no close: it holds the lifetime lock, which the fork
// waits for).
void DeviceForget() {
  DeviceHandle.store(INVALID_HANDLE_VALUE);
  TransfersUnderWay.store(0);
  DrainEvent.store(nullptr);
  EventSetters.store(0);
}

// The end of a transfer: the last one under way wakes a close that waits for it.
static void TransferEnd() {
  if (TransfersUnderWay.fetch_sub(1) != 1 || DrainEvent.load() == nullptr) return;
  EventSetters.fetch_add(1);
  if (HANDLE drained = DrainEvent.load(); drained != nullptr) SetEvent(drained);
  EventSetters.fetch_sub(1);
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

// One device-control request with the block as both input and output buffer, counted as under
// way from before the handle is read until the request is over.
static bool SmbTransfer(SmbRequest* request) {
  TransfersUnderWay.fetch_add(1);
  DWORD returned = 0;
  const bool ok =
      DeviceIoControl(DeviceHandle.load(), kSmbControlCode, request->bytes, kSmbRequestSize,
                      request->bytes, kSmbRequestSize, &returned, nullptr) != FALSE;
  TransferEnd();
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
