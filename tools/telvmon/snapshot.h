// One chip's readings, limits and status, gathered through the library's exports.
#pragma once

#include <cstdint>

#include "units.h"

namespace telvmon {

struct ChipSnapshot {
  uint8_t addr = 0;
  uint32_t result = 0;           // 0, or the result code of the call that failed
  const char* failed_call = "";  // the export that failed, for the message
  uint8_t in[kVoltageChannels] = {};
  uint8_t in_low[kVoltageChannels] = {};
  uint8_t in_high[kVoltageChannels] = {};
  uint8_t temp = 0;
  uint8_t temp_limit[3] = {};
  uint8_t fan_count[kFans] = {};
  uint8_t fan_limit[kFans] = {};
  uint8_t fan_divisor[kFans] = {};
  uint8_t vid = 0;
  uint8_t status1 = 0;
  uint8_t status2 = 0;
};

// Reads everything the monitor shows; stops at the first call that fails.
ChipSnapshot ReadChip(uint8_t addr);

}  // namespace telvmon
