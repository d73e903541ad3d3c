// Chip initialisation and release, and the library's entry point.
//
// Every change of the lifetime (TelvInit, TelvDeInit and the release inside a failed TelvDacSet)
// is made under one lock, so that threads that race them can never corrupt InitCount, leave the
// device or the sampler behind, or start a second sampler. The other exports take no lock.
#include "bus/smbus.h"
#include "chip/chip_state.h"
#include "telv.h"

#if !defined(_WIN32)
#include "platform/posix/fork_locks.h"
#endif

namespace telv {

std::atomic<uint8_t> ChipActive[kChipSlots] = {};
std::atomic<uint8_t> InitCount{0};
std::atomic<uint32_t> ChipInitNumber[kChipSlots] = {};
// The tag of "no initialisation yet", a constant so that the array is initialised statically.
constexpr uint8_t kFirstInitTag = InitTag(0);
std::atomic<uint8_t> ChipInitTag[kChipSlots] = {kFirstInitTag, kFirstInitTag, kFirstInitTag,
                                                kFirstInitTag};

static SRWLOCK Lifetime = SRWLOCK_INIT;

void LifetimeLock() { AcquireSRWLockExclusive(&Lifetime); }
void LifetimeUnlock() { ReleaseSRWLockExclusive(&Lifetime); }

namespace {

#if !defined(_WIN32)
// After a fork the child starts with nothing initialised: it has no sampler thread, and its
// platform layer has dropped the parent's handles (and the child's share of the device file).
// The lifetime lock, like every lock of the library, is held across the fork, so no change of the
// lifetime is half made in the child; this runs there before the locks are released.
void ForkChild() {
  for (auto& active : ChipActive) active.store(0);
  InitCount.store(0);
  SamplerForget();
  DeviceForget();
}
bool fork_work_added = false;
void ForkHandlersInstall() {
  if (!fork_work_added) fork_work_added = platform::AddForkChildWork(ForkChild);
}
#else
void ForkHandlersInstall() {}
#endif

// One step of the initialisation sequence: one write, or a read and a write.
bool InitStepRun(uint8_t addr, const InitStep& step) {
  uint8_t value = step.value;
  if (step.rmw) {
    uint8_t read = 0;
    if (!ChipRegGet(addr, step.reg, &read)) return false;
    value = static_cast<uint8_t>((read & step.keep) | step.value);
  }
  return ChipRegSet(addr, step.reg, value) != 0;
}

// Brings the library up for its first initialisation in force: opens the device and starts the
// sampler, which takes `reference` over. Returns ERROR_SUCCESS or what TelvInit returns.
DWORD LibraryStart(LibraryReference* reference) {
  if (DeviceHandle.load() == INVALID_HANDLE_VALUE) {
    DWORD error = DeviceOpen();
    if (error != ERROR_SUCCESS) return error;
  }
  ForkHandlersInstall();
  SamplerStop.store(0);
  if (!SamplerStart(reference)) {
    SamplerStop.store(1);
    DeviceClose(true);
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

// Clears the chip's flag and lowers the count; true when that was the last initialisation.
bool ChipDrop(uint8_t addr) {
  ChipActive[ChipSlot(addr)].store(0);
  return InitCount.fetch_sub(1) == 1;
}

bool ChipIsActive(uint8_t addr) {
  return ChipAddrValid(addr) && ChipActive[ChipSlot(addr)].load() == 1;
}

#if defined(_WIN32)
// RtlDllShutdownInProgress, looked up once at load: true once the process has begun to end, when
// the system has already ended every other thread, whatever it held.
using ShutdownQuery = BOOLEAN(NTAPI*)();
ShutdownQuery ProcessEndQuery = nullptr;
bool ProcessEnding() { return ProcessEndQuery != nullptr && ProcessEndQuery() != 0; }
#else
bool ProcessEnding() { return false; }
#endif

}  // namespace

uint32_t ChipRelease(uint8_t addr) {
  if (!ChipDrop(addr)) return InitCount.load();
  SamplerHalt();
  return DeviceClose(!ProcessEnding()) ? 1 : 0;
}

// The release callers ask for: only a chip that is initialised is released. Anything else leaves
// the count and the device alone and reports the current count.
uint32_t ChipReleaseIfActive(uint8_t addr) {
  if (!ChipIsActive(addr)) return InitCount.load();
  return ChipRelease(addr);
}

void ChipReleaseAfterFailedWrite(uint8_t addr, uint32_t init_number) {
  LifetimeLock();
  if (ChipInitNumber[ChipSlot(addr)].load() == init_number) ChipReleaseIfActive(addr);
  LifetimeUnlock();
}

}  // namespace telv

using namespace telv;

// TelvInit's work, under the lifetime lock. (The lock is taken and dropped by plain calls rather
// than a guard object, so that the library needs no unwinding machinery.)
static uint32_t ChipInit(uint8_t addr, LibraryReference* reference) {
  if (ChipActive[ChipSlot(addr)].load() == 1) return TELV_OK;
  if (InitCount.load() == 0) {
    DWORD error = LibraryStart(reference);
    if (error != ERROR_SUCCESS) return error;
  }
  InitCount.fetch_add(1);
  // A new initialisation: the readings cached so far stop counting until the sampler's first
  // complete pass over the chip under this one, and a failed DAC write that read the previous
  // number releases nothing.
  const uint8_t slot = ChipSlot(addr);
  const uint32_t number = ChipInitNumber[slot].load() + 1;
  ChipInitNumber[slot].store(number);
  ChipInitTag[slot].store(InitTag(number));
  for (const InitStep& step : kInitSequence) {
    if (!InitStepRun(addr, step)) {
      ChipRelease(addr);
      return TELV_ERROR_IO_DEVICE;
    }
  }
  ChipActive[ChipSlot(addr)].store(1);
  return TELV_OK;
}

// The reference that a new sampler keeps on the library is taken before the lifetime lock and,
// when no sampler took it, dropped after it: both may wait for the loader, and a DLL that releases
// a chip from its DllMain holds the loader while it waits for the lifetime lock.
extern "C" uint32_t TELV_CALL TelvInit(uint32_t addr_arg) {
  const uint8_t addr = Low8(addr_arg);
  if (!ChipAddrValid(addr)) return TELV_ERROR_INVALID_PARAMETER;
  LibraryReference reference = LibraryReferenceTake();
  LifetimeLock();
  const uint32_t result = ChipInit(addr, &reference);
  LifetimeUnlock();
  LibraryReferenceDrop(reference);
  return result;
}

// While the process ends (Windows), a thread that the system ended inside a lifetime call may have
// left the lock held for good: the release then changes nothing and returns the current count,
// and the system closes the device with the process.
extern "C" uint32_t TELV_CALL TelvDeInit(uint32_t addr_arg) {
#if defined(_WIN32)
  if (ProcessEnding()) {
    if (!TryAcquireSRWLockExclusive(&Lifetime)) return InitCount.load();
  } else {
    LifetimeLock();
  }
#else
  LifetimeLock();
#endif
  const uint32_t result = ChipReleaseIfActive(Low8(addr_arg));
  LifetimeUnlock();
  return result;
}

#if defined(_WIN32)
// At load the entry point only looks up how to tell that the process ends; it starts nothing, and
// unloading releases nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr)
      ProcessEndQuery = reinterpret_cast<ShutdownQuery>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  }
  return TRUE;
}
#endif
