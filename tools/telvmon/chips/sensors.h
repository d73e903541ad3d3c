// The inputs as people meet them: the names of the kernel's hwmon driver for this chip family
// (adm9240), so that telvmon, `sensors` and dashboards built on either call each input the same.
// The library numbers its voltage channels in its own order (channel 0 is register 0x21); the
// tables here map each kernel name to the library's channel, fan or limit selector.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chips/units.h"

namespace telvmon {

struct VoltageInput {
  const char* name;   // "in0": the kernel's in0_input, in0_min, in0_max
  const char* label;  // the rail, as `sensors` labels it
  uint8_t channel;    // the library's channel
  uint8_t reg;        // the reading's register
};
// In the kernel's order, in0 to in5: registers 0x20 to 0x25.
inline constexpr VoltageInput kVoltageInputs[kVoltageChannels] = {
    {"in0", "+2.5V", 1, 0x20}, {"in1", "Vccp1", 0, 0x21}, {"in2", "+3.3V", 2, 0x22},
    {"in3", "+5V", 3, 0x23},   {"in4", "+12V", 4, 0x24},  {"in5", "Vccp2", 5, 0x25},
};

struct FanInput {
  const char* name;  // "fan1"
  uint8_t fan;       // the library's fan selector
  uint8_t reg;       // the count's register
};
inline constexpr FanInput kFanInputs[kFans] = {{"fan1", 0, 0x28}, {"fan2", 1, 0x29}};

inline constexpr char kTempName[] = "temp1";

struct TempLimit {
  const char* name;  // "max" (the kernel's temp1_max), the others by their register
  uint8_t selector;  // the library's limit selector
  uint8_t reg;
  bool celsius;  // false: the 0-7 field of register 0x3A
};
// In the order text and JSON show them: the limit the alarm follows first.
inline constexpr TempLimit kTempLimits[3] = {
    {"max", 1, 0x39, true}, {"reg38", 0, 0x38, true}, {"reg3a", 2, 0x3A, false}};

// The kernel's input for a library channel, fan or limit selector.
const VoltageInput& VoltageInputOf(uint8_t channel);
const FanInput& FanInputOf(uint8_t fan);
const TempLimit& TempLimitOf(uint8_t selector);

// The inputs a configuration's `ignore` can hide, one bit each: in0..in5, fan1, fan2, temp1.
inline constexpr int kFanBit = kVoltageChannels;
inline constexpr int kTempBit = kVoltageChannels + kFans;
inline constexpr uint16_t VoltageBit(int input) { return static_cast<uint16_t>(1u << input); }
inline constexpr uint16_t FanBit(int fan) { return static_cast<uint16_t>(1u << (kFanBit + fan)); }
inline constexpr uint16_t kTempMask = 1u << kTempBit;
// The bit of a kernel name ("fan2"), or 0 for a name of no input.
uint16_t SensorBit(const char* name);

// The names a configuration file gives the inputs (`in0_label = "CPU core"`), one per input in
// the order of the bits above; an empty one leaves the input its kernel name (and rail).
inline constexpr int kInputs = kTempBit + 1;
using InputLabels = std::array<std::string, kInputs>;
// The input of a bit (SensorBit), its place in InputLabels.
int InputOf(uint16_t bit);

// A voltage rounded to the millivolt: finer than any channel's step (13 mV and more), so no
// digit of the register is lost, and free of binary noise in text, JSON and metrics.
double RoundedVolts(int channel, uint8_t raw);

}  // namespace telvmon
