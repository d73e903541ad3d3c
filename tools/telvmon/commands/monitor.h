// The monitoring run: readings from the chips (or from a running server), shown once or every
// interval as text, a --watch table or JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "chips/snapshot.h"
#include "cli/options.h"
#include "config/config.h"

namespace telvmon {

// Waits `ms` milliseconds; returns false when the user asked to stop during the wait.
using WaitFunction = bool (*)(uint32_t ms);

// The library's sampler reads a new chip within its first pause of 1000 ms and one pass; the
// first reading is shown after this long.
inline constexpr uint32_t kFirstSampleMs = 1200;

// How long a run waits for an adapter that another process holds, when no server answers.
inline constexpr uint32_t kHeldAdapterWaitMs = 3000;
inline constexpr uint32_t kHeldAdapterWaitStepMs = 100;

// Where readings come from. Returns false with a message when none could be had.
using SnapshotSource = std::function<bool(Snapshot*, std::string*)>;

// Shows readings from `source` as the options ask. Returns the exit status: 0, or 1 when the
// device or a chip failed. `terminal` makes --watch redraw in place.
int ShowReadings(const Options& options, const SnapshotSource& source, WaitFunction wait,
                 bool terminal, FILE* out, FILE* err);

// Says why a run shows no readings: "telvmon: MESSAGE" on `err`, and with `json` the JSON object
// with that "error" on `out`, so that a reader of --json always gets an object. Returns 1.
int FailWithoutReadings(bool json, const std::string& message, FILE* out, FILE* err);

// The whole monitoring command: the chips of this run with the configuration applied, or the
// server of --from. When another process holds the adapter, the readings come from the server
// at the configuration's `listen` (127.0.0.1:9781 without one) if it answers; otherwise the run
// waits up to kHeldAdapterWaitMs for the adapter and then fails, naming the process that holds it.
int RunMonitor(const Options& options, const Config& config, WaitFunction wait, bool terminal,
               FILE* out, FILE* err);

}  // namespace telvmon
