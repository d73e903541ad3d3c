// telvmon set: one validated write through the library's setters on each chip named.
#pragma once

#include <cstdio>

#include "options.h"

namespace telvmon {

// Returns the exit status: 0, or 1 when the device or a chip failed; 2 when a fan speed cannot
// be expressed at the fan's divisor (nothing is written then).
int RunSet(const Options& options, FILE* out, FILE* err);

}  // namespace telvmon
