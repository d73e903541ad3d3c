// telvmon set: one validated write through the library's setters on each chip of the run, kept
// in the configuration file.
#pragma once

#include <cstdio>

#include "cli/options.h"
#include "config/config.h"

namespace telvmon {

// Returns the exit status: 0, or 1 when the device or a chip failed, when a fan speed cannot be
// counted at the fan's divisor (nothing is written then), or when the file cannot be saved.
int RunSet(const Options& options, const Config& config, FILE* out, FILE* err);

}  // namespace telvmon
