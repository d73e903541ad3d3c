// The settings of a chip that `telvmon set` writes and the configuration file keeps: one request,
// a chip's list of them, and the one table of settings (the word of `set`, the key of the file,
// the line of the help) that the command line, the file and the help text all read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chips/addresses.h"
#include "chips/sensors.h"
#include "chips/units.h"

namespace telvmon {

// One write of `telvmon set`, already validated and converted to what the setter takes.
struct SetRequest {
  enum class What : uint8_t { kVoltMin, kVoltMax, kTempLimit, kFanMin, kFanDivisor, kDac };
  What what = What::kDac;
  uint8_t index = 0;  // voltage channel, temperature limit selector or fan
  uint8_t raw = 0;    // the byte or field to write (not for kFanMin)
  uint32_t rpm = 0;   // kFanMin: converted with the fan's divisor, read from the chip
  double value = 0;   // the value in the user's unit, as the configuration file keeps it
  std::string shown;  // the value as the user gave it, for the report
};

// A chip's settings: the writes of `telvmon set` that the file holds, in the order they are
// applied.
using ChipSettings = std::vector<SetRequest>;

// What a run applies to its chips, by address (0x2c first): each chip's settings, the inputs
// it hides (SensorBit) and the names it gives them.
struct ChipsSettings {
  ChipSettings chip[kMaxChips];
  uint16_t ignore[kMaxChips] = {};
  InputLabels labels[kMaxChips];
};

// One setting: the word of `telvmon set WORD [N] VALUE`; the key of a chip's table in the file,
// named as the kernel's hwmon files are (a prefix, the input's number, a suffix; keys without a
// number are whole, as dac and temp1_max); and its line of `telvmon set --help`.
struct SettingForm {
  const char* word;
  const char* key_prefix;
  const char* key_suffix;
  const char* args;  // what follows the word in the help: "N VOLTS"
  const char* help;  // what the setting is, for `set --help`
  int first;         // the first input number: 0 for in0..in5, 1 for fan1 and fan2
  int inputs;        // how many inputs take the setting; 0: it has no input number
  SetRequest::What what;
  uint8_t selector;  // temperature limits: the library's limit selector
};
inline constexpr SettingForm kSettingForms[] = {
    // word, key prefix and suffix, help: arguments and text; first input, inputs; what, selector
    {"in-min", "in", "_min", "N VOLTS",
     "low limit of input inN (0 to 5: +2.5V Vccp1 +3.3V +5V +12V Vccp2)", 0, kVoltageChannels,
     SetRequest::What::kVoltMin, 0},
    {"in-max", "in", "_max", "N VOLTS", "high limit of input inN", 0, kVoltageChannels,
     SetRequest::What::kVoltMax, 0},
    {"temp-max", "temp1_max", "", "C",
     "temp1 max, register 0x39, the limit the alarm follows (-55 to 127)", 0, 0,
     SetRequest::What::kTempLimit, 1},
    {"temp-reg38", "temp1_reg38", "", "C", "the temperature limit in register 0x38 (-55 to 127)", 0,
     0, SetRequest::What::kTempLimit, 0},
    {"temp-reg3a", "temp1_reg3a", "", "V", "bits 0-2 of register 0x3A (0 to 7)", 0, 0,
     SetRequest::What::kTempLimit, 2},
    {"fan-min", "fan", "_min", "N RPM",
     "lowest speed of fan N (1 or 2); a speed the divisor cannot count\n"
     "                   takes the smallest divisor that can",
     1, kFans, SetRequest::What::kFanMin, 0},
    {"fan-div", "fan", "_div", "N DIV",
     "divisor of fan N: 1, 2, 4 or 8; the fan's minimum keeps its RPM", 1, kFans,
     SetRequest::What::kFanDivisor, 0},
    {"dac", "dac", "", "VALUE", "DAC output register, 0 to 255", 0, 0, SetRequest::What::kDac, 0},
};

// The words of the table, "in-min, in-max, ..., dac", for messages.
std::string SettingWordList();
// The words with their arguments, "in-min N VOLTS | ... | dac VALUE", for the usage line.
std::string SettingUsage();
// The table as `set --help` shows it, a line or two for each setting.
std::string SettingHelp();

// Parses the words after `set`: WHAT and its one or two values.
bool ParseSetWords(const std::string* words, int count, SetRequest* request, std::string* error);

// The table's form of a request (for a temperature limit, the one of its selector).
const SettingForm& FormOf(const SetRequest& request);
// Splits a key of a chip's table ("in4_max") into its form and input number; null when the key
// names no setting.
const SettingForm* MatchKey(std::string_view key, int* number);

// The key that holds a setting in a chip's table ("in4_max") and its value as TOML text.
std::string ConfigKey(const SetRequest& request);
std::string ConfigValue(const SetRequest& request);

}  // namespace telvmon
