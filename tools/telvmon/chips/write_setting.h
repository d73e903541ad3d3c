// One setting written to an initialised chip through the library's setters: what `telvmon set`
// does, and what applying the configuration file does for each of its values.
#pragma once

#include <cstdint>
#include <string>

#include "chips/settings.h"

namespace telvmon {

// What a setting is called in messages: "in4 (+12V) max", "fan0 min", "DAC output".
std::string DescribeSetting(const SetRequest& request);

// Returns the library's result code. A fan minimum is converted at the divisor read from the
// chip; when that divisor cannot count the speed nothing is written, the result is 87 and
// `problem` gives the range.
uint32_t WriteSetting(uint8_t addr, const SetRequest& request, std::string* problem);

// Writes a chip's settings through the library's setters: voltage and temperature limits, fan
// divisors, then fan minimums (which depend on the divisor), then the DAC. Returns 0 or the
// first failing result code; `problem` says which setting failed or cannot be held.
uint32_t ApplyChipSettings(uint8_t addr, const ChipSettings& settings, std::string* problem);

}  // namespace telvmon
