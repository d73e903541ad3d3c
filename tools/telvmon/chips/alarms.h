// The status bytes decoded into the alarms of the quantities they concern.
#pragma once

#include <cstdint>

#include "chips/units.h"

namespace telvmon {

enum class Quantity : uint8_t { kVoltage, kTemperature, kFan };

// One status bit and the quantity whose alarm it is.
struct AlarmBit {
  uint8_t status;  // 1: first status byte (register 0x41), 2: second (register 0x42)
  uint8_t bit;
  Quantity quantity;
  uint8_t index;  // voltage channel or fan
};

// Status 1 bits 0-3: the inputs read from registers 0x20, 0x21, 0x22, 0x23 (channels 1, 0, 2, 3),
// bit 4 the temperature, bits 6 and 7 fans 0 and 1; status 2 bits 0 and 1: the inputs read from
// registers 0x24 and 0x25 (channels 4 and 5).
inline constexpr AlarmBit kAlarmBits[] = {
    {1, 0, Quantity::kVoltage, 1}, {1, 1, Quantity::kVoltage, 0},     {1, 2, Quantity::kVoltage, 2},
    {1, 3, Quantity::kVoltage, 3}, {1, 4, Quantity::kTemperature, 0}, {1, 6, Quantity::kFan, 0},
    {1, 7, Quantity::kFan, 1},     {2, 0, Quantity::kVoltage, 4},     {2, 1, Quantity::kVoltage, 5},
};

struct Alarms {
  bool voltage[kVoltageChannels] = {};
  bool temperature = false;
  bool fan[kFans] = {};
  uint8_t other1 = 0;  // set bits of each status byte that no quantity claims
  uint8_t other2 = 0;
};

Alarms DecodeAlarms(uint8_t status1, uint8_t status2);

}  // namespace telvmon
