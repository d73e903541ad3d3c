// The background sampler: about once a second it reads the eleven measurement and status registers
// of every active chip into the sample cache, from which the cached getters answer.
//
// Lifetime: the pause between passes is a wait on an event, so that the last release can cut it
// short. The release sets SamplerStop, signals the event and waits for the thread to end before
// the device is closed: no transfer of the sampler ever follows the close, and a new first
// initialisation never meets the previous sampler.
#include "bus/smbus.h"
#include "chip/chip_state.h"

namespace telv {

inline constexpr DWORD kSamplerPauseMs = 1000;

std::atomic<uint8_t> SamplerStop{0};
std::atomic<uint8_t> SampleCache[kChipSlots][kSampleRecordSize] = {};

// Both are written only by SamplerStart and SamplerHalt, which callers serialise; the sampler
// thread reads the event handle, created before the thread and closed after it ended.
static HANDLE SamplerThreadHandle = nullptr;
static HANDLE SamplerWake = nullptr;

#if defined(_WIN32)
// The sampler holds a reference on the library's own module, so that a FreeLibrary while a chip
// is still initialised cannot unmap the code the thread runs; the thread drops it as it ends.
static HMODULE SamplerModule = nullptr;

static bool SamplerModuleHold() {
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&SamplerThread), &SamplerModule) != FALSE;
}
static void SamplerModuleDrop() {
  FreeLibrary(SamplerModule);
  SamplerModule = nullptr;
}
[[noreturn]] static void SamplerExit() { FreeLibraryAndExitThread(SamplerModule, 0); }
#else
static bool SamplerModuleHold() { return true; }
static void SamplerModuleDrop() {}
[[noreturn]] static void SamplerExit() { ExitThread(0); }
#endif

// Reads every register of one chip into its record. A failed read ends the reads at once.
static bool SampleChip(uint8_t addr) {
  std::atomic<uint8_t>* record = SampleCache[ChipSlot(addr)];
  for (uint8_t i = 0; i < kSampleRecordSize; ++i) {
    uint8_t value = 0;
    if (!ChipRegGet(addr, kSampledRegisters[i], &value)) return false;
    record[i].store(value);
  }
  return true;
}

// One pass over the chip addresses in ascending order. It ends early on a failed read, and after
// a chip's reads when a stop has been requested.
static void SamplerPass() {
  for (uint8_t addr = kFirstChip; addr <= kLastChip; ++addr) {
    if (ChipActive[ChipSlot(addr)].load() != 1) continue;
    if (!SampleChip(addr)) return;
    if (SamplerStop.load() != 0) return;
  }
}

DWORD WINAPI SamplerThread(LPVOID /*param*/) {
  if (SamplerStop.load() == 0) {
    do {
      SamplerPass();
      WaitForSingleObject(SamplerWake, kSamplerPauseMs);
    } while (SamplerStop.load() == 0);
  }
  SamplerExit();
}

bool SamplerStart() {
  SamplerWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (SamplerWake == nullptr) return false;
  if (!SamplerModuleHold()) {
    CloseHandle(SamplerWake);
    SamplerWake = nullptr;
    return false;
  }
  DWORD thread_id = 0;
  SamplerThreadHandle = CreateThread(nullptr, 0, SamplerThread, nullptr, 0, &thread_id);
  if (SamplerThreadHandle != nullptr) return true;
  SamplerModuleDrop();
  CloseHandle(SamplerWake);
  SamplerWake = nullptr;
  return false;
}

void SamplerHalt() {
  SamplerStop.store(1);
  if (SamplerThreadHandle == nullptr) return;
  SetEvent(SamplerWake);
  WaitForSingleObject(SamplerThreadHandle, INFINITE);
  CloseHandle(SamplerThreadHandle);
  CloseHandle(SamplerWake);
  SamplerThreadHandle = nullptr;
  SamplerWake = nullptr;
}

}  // namespace telv
