// The background sampler: about once a second it reads the eleven measurement and status registers
// of every active chip into the sample cache, from which the cached getters answer.
//
// Lifetime. The pause between passes is a wait on an event, so that the last release can cut it
// short. The release sets SamplerStop, wakes the sampler and waits until the sampler has made its
// last request, which the sampler tells by setting a second event; only then is the device closed.
// So no request of the sampler ever follows the close, and a new first initialisation never meets
// the previous sampler still sampling.
//
// The release waits for that event and not for the thread's end because on Windows a thread
// cannot end while the loader lock is held, and a release may come from a DLL's DllMain or static
// destructor. For the same reason each sampler is a numbered run that must claim its start: a
// release that comes before the thread began (its start may itself wait for the loader lock)
// abandons the run instead of waiting, and the thread, when it does begin, ends at once without
// touching anything. On other platforms the release also joins the thread, so that no code of the
// library runs on it once the release has returned and the library can be unloaded.
#include "bus/smbus.h"
#include "chip/chip_state.h"

namespace telv {

inline constexpr DWORD kSamplerPauseMs = 1000;

std::atomic<uint8_t> SamplerStop{0};
std::atomic<uint8_t> SampleCache[kChipSlots][kSampleRecordSize] = {};
std::atomic<uint8_t> SampleReadTag[kChipSlots] = {};

// Written only by SamplerStart and SamplerHalt, under the lifetime lock. The sampler thread reads
// the two events after claiming its run; they are created before the thread and closed only after
// it has set SamplerDone or was abandoned before it began.
static HANDLE SamplerThreadHandle = nullptr;
static HANDLE SamplerWake = nullptr;  // cuts the pause short
static HANDLE SamplerDone = nullptr;  // set by the sampler once it makes no further request
static uint32_t SamplerRunNumber = 0;

// The current run: its number in the high bits and its state in the low two.
enum SamplerRunState : uint32_t { kRunStarting = 0, kRunSampling = 1, kRunAbandoned = 2 };
static std::atomic<uint32_t> SamplerRun{0};
static uint32_t RunWord(uint32_t run, SamplerRunState state) { return run << 2 | state; }

#if defined(_WIN32)
// The sampler holds a reference on the library's own module, so that a FreeLibrary while a chip
// is still initialised cannot unmap the code the thread runs; the thread drops it as it ends.
// Every reference is one on the same module, so the handle kept here is the same for every run.
static std::atomic<HMODULE> SamplerModule{nullptr};

LibraryReference LibraryReferenceTake() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&SamplerThread), &module))
    return nullptr;
  return module;
}
void LibraryReferenceDrop(LibraryReference reference) {
  if (reference != nullptr) FreeLibrary(reference);
}
static bool SamplerModuleTake(LibraryReference* reference) {
  if (*reference == nullptr) return false;
  SamplerModule.store(*reference);
  *reference = nullptr;
  return true;
}

// Waits until the sampler has made its last request: it set SamplerDone, or its thread is gone
// (at process exit Windows ends every other thread before DllMain hears of the detach).
static void SamplerAwaitLastRequest() {
  HANDLE either[2] = {SamplerDone, SamplerThreadHandle};
  WaitForMultipleObjects(2, either, FALSE, INFINITE);
}
// The thread may still be ending; it holds its own reference on the module.
static void SamplerThreadFinish() { CloseHandle(SamplerThreadHandle); }
#else
LibraryReference LibraryReferenceTake() { return nullptr; }
void LibraryReferenceDrop(LibraryReference /*reference*/) {}
static bool SamplerModuleTake(LibraryReference* /*reference*/) { return true; }
static void SamplerAwaitLastRequest() { WaitForSingleObject(SamplerDone, INFINITE); }
// Waits for the thread's end; closing its handle then joins it.
static void SamplerThreadFinish() {
  WaitForSingleObject(SamplerThreadHandle, INFINITE);
  CloseHandle(SamplerThreadHandle);
}
#endif

// Reads every register of one chip into its record. A failed read ends the chip's reads at once
// and the record stops counting; all eleven read make it count for the initialisation that was in
// force when the reads began (a TelvInit made meanwhile has a new tag, which this one never
// matches).
static void SampleChip(uint8_t addr) {
  const uint8_t slot = ChipSlot(addr);
  const uint8_t tag = ChipInitTag[slot].load();
  std::atomic<uint8_t>* record = SampleCache[slot];
  for (uint8_t i = 0; i < kSampleRecordSize; ++i) {
    uint8_t value = 0;
    if (!ChipRegGet(addr, kSampledRegisters[i], &value)) {
      SampleReadTag[slot].store(0);
      return;
    }
    record[i].store(value);
  }
  SampleReadTag[slot].store(tag);
}

// One pass over the chip addresses in ascending order. A chip that does not answer costs only its
// own reads; the pass ends early only after a chip's reads when a stop has been requested.
static void SamplerPass() {
  for (uint8_t addr = kFirstChip; addr <= kLastChip; ++addr) {
    if (ChipActive[ChipSlot(addr)].load() != 1) continue;
    SampleChip(addr);
    if (SamplerStop.load() != 0) return;
  }
}

// One run: claims it, then passes and pauses until asked to stop. A run abandoned before it began
// touches nothing.
static void SamplerRunOnce(uint32_t run) {
  uint32_t starting = RunWord(run, kRunStarting);
  if (!SamplerRun.compare_exchange_strong(starting, RunWord(run, kRunSampling))) return;
  HANDLE wake = SamplerWake;
  HANDLE done = SamplerDone;
  if (SamplerStop.load() == 0) {
    do {
      SamplerPass();
      WaitForSingleObject(wake, kSamplerPauseMs);
    } while (SamplerStop.load() == 0);
  }
  SetEvent(done);  // the last touch of shared state: the release may close everything now
}

// The thread's parameter carries the number of its run. On Windows the thread ends and drops its
// module reference in one step; elsewhere it returns, so that nothing of its end needs the loader
// (pthread_exit may load the unwinder, and an unload in progress holds the loader's lock while a
// destructor's release joins this thread).
DWORD WINAPI SamplerThread(LPVOID param) {
  SamplerRunOnce(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param)));
#if defined(_WIN32)
  FreeLibraryAndExitThread(SamplerModule.load(), 0);
#else
  return 0;
#endif
}

bool SamplerStart(LibraryReference* reference) {
  SamplerWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SamplerDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (SamplerWake != nullptr && SamplerDone != nullptr) {
    LibraryReference held = *reference;
    if (SamplerModuleTake(reference)) {
      const uint32_t run = ++SamplerRunNumber;
      SamplerRun.store(RunWord(run, kRunStarting));
      DWORD thread_id = 0;
      SamplerThreadHandle =
          CreateThread(nullptr, 0, SamplerThread,
                       reinterpret_cast<LPVOID>(static_cast<uintptr_t>(run)), 0, &thread_id);
      if (SamplerThreadHandle != nullptr) return true;
      *reference = held;  // not started: the caller drops it, outside the lifetime lock
    }
  }
  if (SamplerWake != nullptr) CloseHandle(SamplerWake);
  if (SamplerDone != nullptr) CloseHandle(SamplerDone);
  SamplerWake = nullptr;
  SamplerDone = nullptr;
  return false;
}

void SamplerHalt() {
  SamplerStop.store(1);
  if (SamplerThreadHandle == nullptr) return;
  uint32_t starting = RunWord(SamplerRunNumber, kRunStarting);
  if (!SamplerRun.compare_exchange_strong(starting, RunWord(SamplerRunNumber, kRunAbandoned))) {
    // The run began: cut its pause short and wait for its last request.
    SetEvent(SamplerWake);
    SamplerAwaitLastRequest();
  }
  SamplerThreadFinish();
  CloseHandle(SamplerWake);
  CloseHandle(SamplerDone);
  SamplerThreadHandle = nullptr;
  SamplerWake = nullptr;
  SamplerDone = nullptr;
}

void SamplerForget() {
  SamplerThreadHandle = nullptr;
  SamplerWake = nullptr;
  SamplerDone = nullptr;
  SamplerRunNumber = 0;
  SamplerRun.store(0);
  SamplerStop.store(0);
}

}  // namespace telv
