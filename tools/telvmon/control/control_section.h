// One [control.0xNN] section of the configuration file: a temperature curve that `telvmon serve`
// drives one chip's DAC output (register 0x19) with, and the value the DAC takes on any doubt.
#pragma once

#include <cstdint>
#include <vector>

namespace telvmon {

struct CurvePoint {
  double celsius = 0;
  double dac = 0;  // 0 to 255
};

struct ControlSection {
  uint8_t chip = 0;               // whose DAC is driven
  uint8_t source = 0;             // whose temperature drives it (default: the same chip)
  std::vector<CurvePoint> curve;  // at least two points, temperatures strictly rising
  double hysteresis = 2;          // degrees C the temperature must drop before the DAC falls
  uint8_t failsafe = 255;         // on any doubt and when control ends
  int line = 0;                   // the section's line in the file, for messages
};

inline constexpr double kDefaultHysteresis = 2;
inline constexpr uint8_t kDefaultFailsafe = 255;

}  // namespace telvmon
