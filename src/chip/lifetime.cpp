// Chip initialisation and release, and the library's entry point.
//
// TelvInit and TelvDeInit take no lock: callers serialise them with each other and with the other
// exports, as the public header says.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

namespace telv {

std::atomic<uint8_t> ChipActive[kChipSlots] = {};
std::atomic<uint8_t> InitCount{0};

// One step of the initialisation sequence: one write, or a read and a write.
static bool InitStepRun(uint8_t addr, const InitStep& step) {
  uint8_t value = step.value;
  if (step.rmw) {
    uint8_t read = 0;
    if (!ChipRegGet(addr, step.reg, &read)) return false;
    value = static_cast<uint8_t>((read & step.keep) | step.value);
  }
  return ChipRegSet(addr, step.reg, value) != 0;
}

// Brings the library up for its first initialisation in force: opens the device and starts the
// sampler. Returns ERROR_SUCCESS or what TelvInit returns.
static DWORD LibraryStart() {
  if (DeviceHandle.load() == INVALID_HANDLE_VALUE) {
    DWORD error = DeviceOpen();
    if (error != ERROR_SUCCESS) return error;
  }
  SamplerStop.store(0);
  if (!SamplerStart()) {
    SamplerStop.store(1);
    DeviceClose();
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

uint32_t ChipRelease(uint8_t addr) {
  ChipActive[ChipSlot(addr)].store(0);
  uint8_t count = static_cast<uint8_t>(InitCount.load() - 1);
  InitCount.store(count);
  if (count != 0) return count;
  SamplerHalt();
  return DeviceClose() ? 1 : 0;
}

// The release callers ask for: only a chip that is initialised is released. Anything else leaves
// the count and the device alone and reports the current count.
uint32_t ChipReleaseIfActive(uint8_t addr) {
  if (!ChipAddrValid(addr) || ChipActive[ChipSlot(addr)].load() != 1) return InitCount.load();
  return ChipRelease(addr);
}

}  // namespace telv

using namespace telv;

extern "C" uint32_t TELV_CALL TelvInit(uint32_t addr_arg) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  if (ChipActive[ChipSlot(addr)].load() == 1) return TELV_OK;
  if (InitCount.load() == 0) {
    DWORD error = LibraryStart();
    if (error != ERROR_SUCCESS) return error;
  }
  InitCount.store(static_cast<uint8_t>(InitCount.load() + 1));
  for (const InitStep& step : kInitSequence) {
    if (!InitStepRun(addr, step)) {
      ChipRelease(addr);
      return TELV_ERROR_IO_DEVICE;
    }
  }
  ChipActive[ChipSlot(addr)].store(1);
  return TELV_OK;
}

extern "C" uint32_t TELV_CALL TelvDeInit(uint32_t addr_arg) {
  return ChipReleaseIfActive(Low8(addr_arg));
}

#if defined(_WIN32)
// The entry point does no work: loading starts nothing and unloading releases nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
#endif
