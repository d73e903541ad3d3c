// One [control.0xNN] section of the configuration file: a temperature curve that `telvmon serve`
// drives one chip's DAC output (register 0x19) with, from the hottest of its sources, and the
// value the DAC takes on any doubt.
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
  std::vector<uint8_t> sources;   // whose temperatures drive it, the hottest counts (default:
                                  // the same chip); a doubt about any of them is a doubt
  std::vector<CurvePoint> curve;  // at least two points, temperatures strictly rising
  double hysteresis = 2;          // degrees C the temperature must drop before the DAC falls
  double max_step = 10;    // degrees C a source may move between two steps and still be believed
  uint8_t failsafe = 255;  // on any doubt and when control ends
  int line = 0;            // the section's line in the file, for messages
  int source_line = 0;     // the line of `source =`, or the section's line when it is not given
};

// The lowest and highest temperature the chip can measure: a byte outside them is not a reading,
// and a curve point outside them cannot be meant.
inline constexpr int kLowestCelsius = -55;
inline constexpr int kHighestCelsius = 125;

inline constexpr double kDefaultHysteresis = 2;
inline constexpr double kDefaultMaxStep = 10;
inline constexpr uint8_t kDefaultFailsafe = 255;

}  // namespace telvmon

// The [control] table's `watchdog`: the seconds without a finished control step after which the
// guard process ends serve and writes the fail-safe values. Above 30 s a wedged server would
// leave a fan at its last value too long; a pass comes once a second, so 1 s would end a
// healthy server at the first pass that comes late (one did within 6.4 s on simulated chips).
inline constexpr uint32_t kDefaultWatchdogS = 5;
inline constexpr uint32_t kMinWatchdogS = 2;
inline constexpr uint32_t kMaxWatchdogS = 30;
