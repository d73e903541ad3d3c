/*
 * Maps the library's channel, fan and limit selectors to the kernel-named inputs of the tables in
 * sensors.h, and kernel names to the bits of a configuration's `ignore` and those bits to label
 * slots; a selector or name that matches nothing gives the first table entry or bit 0.
 */
#include "chips/sensors.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace telvmon {

const VoltageInput& VoltageInputOf(uint8_t channel) {
  for (const VoltageInput& input : kVoltageInputs)
    if (input.channel == channel) return input;
  return kVoltageInputs[0];
}

const FanInput& FanInputOf(uint8_t fan) { return kFanInputs[fan < kFans ? fan : 0]; }

const TempLimit& TempLimitOf(uint8_t selector) {
  for (const TempLimit& limit : kTempLimits)
    if (limit.selector == selector) return limit;
  return kTempLimits[0];
}

uint16_t SensorBit(const char* name) {
  for (int input = 0; input < kVoltageChannels; ++input)
    if (std::strcmp(name, kVoltageInputs[input].name) == 0) return VoltageBit(input);
  for (int fan = 0; fan < kFans; ++fan)
    if (std::strcmp(name, kFanInputs[fan].name) == 0) return FanBit(fan);
  return std::strcmp(name, kTempName) == 0 ? kTempMask : 0;
}

// For a one-bit mask from SensorBit this is the bit's position, which is also that input's place
// in InputLabels: kTempMask gives kTempBit.
int InputOf(uint16_t bit) { return std::countr_zero(bit); }

double RoundedVolts(int channel, uint8_t raw) {
  return std::round(Volts(channel, raw) * 1000.0) / 1000.0;
}

}  // namespace telvmon
