// What TelvInit programs into a chip's limit registers, as raw bytes: the state a chip is in
// before any configuration is applied, and the state a reload returns a setting to when the file
// no longer holds it.
#pragma once

#include <cstdint>

#include "chips/units.h"

namespace telvmon {

// Every input's window wide open (low 0x00, high 0xFF).
inline constexpr uint8_t kInitVoltLow = 0x00;
inline constexpr uint8_t kInitVoltHigh = 0xFF;
// Temperature limits 0 and 1 (whole bytes) and limit 2 (bits 0-2 of register 0x3A, 0xC9).
inline constexpr uint8_t kInitTempLimit[3] = {0xC9, 0x7F, 0xC9 & 0x07};
// Fan limits: the count of a stopped fan, so that no speed is too low.
inline constexpr uint8_t kInitFanLimit = 0xFF;

}  // namespace telvmon
