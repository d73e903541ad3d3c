// Reading the [control.0xNN] sections of the configuration file, and the [control] table's own
// key:
//
//   [control]
//   watchdog = 5              # seconds without a finished control step after which the guard
//                             # ends serve and writes the fail-safe values (2-30, default 5)
//
//   [control.0x2c]            # drives the DAC of chip 0x2c
//   source = "0x2c"           # whose temperature (default: the same chip); a list such as
//                             # ["0x2c", "0x2d"] drives the DAC from the hottest
//   max_step = 10             # degrees C a reading may move in one step (default 10)
//   curve = [[40, 64], [60, 160], [75, 255]]   # points (degrees C, DAC value 0-255)
//   hysteresis = 3            # degrees C (default 2)
//   failsafe = 255            # DAC value on any doubt and when control ends (default 255)
//
// A curve that could leave a fan slower than intended is refused with the file and line: fewer
// than two points, temperatures not strictly rising, DAC values outside 0-255, an output that
// falls as the temperature rises, a fail-safe value below the curve's highest value, a curve
// temperature outside what the chip measures (-55 to 125 degrees C: 750 is a typing error).
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "control/control_section.h"

namespace telvmon {

// Reads the tables under the key `control` into `sections`, sorted by chip, and the table's own
// `watchdog` (seconds, kMinWatchdogS to kMaxWatchdogS) into `watchdog_s`.
// False with "path:line: ..." in `error`.
bool ParseControlTables(const toml::node& node, const std::string& path,
                        std::vector<ControlSection>* sections, uint32_t* watchdog_s,
                        std::string* error);

// A section whose DAC or source is not among `chips` (the file's list; empty means all four)
// cannot be meant: serve would leave the DAC alone, or hold it at its fail-safe value for ever.
// False with "path:line: ..." in `error`.
bool CheckControlChips(const std::vector<ControlSection>& sections,
                       const std::vector<uint8_t>& chips, const std::string& path,
                       std::string* error);

}  // namespace telvmon
