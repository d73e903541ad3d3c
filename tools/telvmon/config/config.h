// The configuration file (TOML): what every run applies to the chips right after TelvInit, in
// the user's units, and where `telvmon set` keeps what it writes.
//
//   adapter = "SMBus I801"       # optional: the SMBus adapter (number, /dev path or name)
//   chips = [0x2c, 0x2d]         # optional: the chips to use; default all four
//   listen = "127.0.0.1:9781"    # optional: where `telvmon serve` listens
//
//   [chip.0x2c]
//   in4_min = 10.8               # volts, inputs in0 to in5 as the kernel names them
//   in4_max = 13.2
//   temp1_max = 60               # degrees C (-55 to 127), register 0x39; temp1_reg38 likewise;
//                                # temp1_reg3a 0 to 7
//   fan1_div = 4                 # 1, 2, 4 or 8
//   fan1_min = 1500              # RPM, at the fan's divisor
//   dac = 128                    # 0 to 255
//   ignore = ["fan2", "in5"]     # inputs to hide from text, JSON and metrics, alarms too
//   in1_label = "CPU core"       # a name for an input in text, JSON and metrics (in0..temp1)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/addresses.h"
#include "chips/settings.h"
#include "control/control_section.h"

namespace telvmon {

// The file's settings of the chips (ChipsSettings: `chip` and `ignore`, which a ChipSession
// applies) and the rest of it.
struct Config : ChipsSettings {
  std::string path;
  bool exists = false;  // false: no file, nothing to apply
  std::string adapter;
  std::vector<uint8_t> chips;  // empty: all four
  std::string listen;
  int listen_line = 0;                  // the line of `listen` in the file, for messages about it
  std::vector<ControlSection> control;  // [control.0xNN]: DACs driven by `telvmon serve`
  uint32_t watchdog_s = kDefaultWatchdogS;  // [control] watchdog: the guard's time
};

// The section that drives `chip`'s DAC, or null.
const ControlSection* ControlOf(const Config& config, uint8_t chip);

// The path to use: `given` (--config), or the platform's default when it is empty.
std::string ConfigPath(const std::string& given);

// The largest configuration file read.
inline constexpr uint64_t kMaxConfigBytes = 1 << 20;

// Reads and checks the file. A missing file is an empty configuration unless `must_exist`. Only
// a regular file of at most kMaxConfigBytes is read: a directory, FIFO or device is refused
// without waiting for it.
// Errors name the file and line: "/etc/telv/telvmon.toml:7: in4_max: 99 is not ... ".
bool LoadConfig(const std::string& path, bool must_exist, Config* config, std::string* error);
// The same, from text already in memory (`path` only names it in messages).
bool ParseConfig(const std::string& text, const std::string& path, Config* config,
                 std::string* error);

// Saves one `telvmon set` value for each chip in the file: the one line that holds it is
// replaced, or a line is added to the chip's table, or the table is added; comments and the rest
// stay as they are. The new text is written to a temporary file beside it and renamed over it.
// A file that does not parse is left alone, with the error and its line.
bool SaveSetting(const std::string& path, const std::vector<uint8_t>& chips,
                 const SetRequest& request, std::string* error);

// One value `set` saves for one chip.
struct PlannedSave {
  uint8_t addr = 0;
  SetRequest request;
};
// `set`'s plan for the file, before any chip is written: the file's new text with every save in
// it, parsed and checked, and a check that the file can be put in its folder. Nothing is written;
// false with the problem and its fix (create the folder, or --config PATH).
bool PlanSaves(const std::string& path, const std::vector<PlannedSave>& saves, std::string* text,
               std::string* error);

}  // namespace telvmon
