// The monitoring run: initialise the chips, wait for the library's first sample, show the
// readings once or every interval, release the chips.
#pragma once

#include <cstdint>
#include <cstdio>

#include "options.h"

namespace telvmon {

// Waits `ms` milliseconds; returns false when the user asked to stop during the wait.
using WaitFunction = bool (*)(uint32_t ms);

// The library's sampler reads a new chip within its first pause of 1000 ms and one pass; the
// first reading is shown after this long.
inline constexpr uint32_t kFirstSampleMs = 1200;

// Returns the exit status: 0, or 1 when the device or a chip failed. `terminal` makes --watch
// redraw in place.
int RunMonitor(const Options& options, WaitFunction wait, bool terminal, FILE* out, FILE* err);

// The one line that explains a failed open of the adapter.
void DeviceErrorLine(uint32_t code, bool simulate, FILE* err);

// True for the result codes that come from opening the device rather than from a chip.
bool IsDeviceError(uint32_t code);

}  // namespace telvmon
