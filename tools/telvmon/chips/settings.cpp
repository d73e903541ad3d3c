// The settings table's readers: the words of `telvmon set WHAT ARGS` (which setting, which
// input, and the value in the user's unit, checked against what the chip can hold at any
// divisor), the keys of the configuration file, and the help.
#include "chips/settings.h"

#include "base/format.h"
#include "base/numbers.h"
#include "chips/sensors.h"
#include "chips/units.h"

namespace telvmon {
namespace {

using What = SetRequest::What;

// Builds a fresh string through Appendf, so each error message below is a single printf-style
// call.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  std::string text;
  Appendf(&text, format, args...);
  return text;
}

// A whole number from `low` to `high`.
bool WholeIn(const std::string& text, long low, long high, long* value) {
  // Fails both on text ParseInteger rejects and on a number outside the inclusive range; after a
  // range failure *value still holds the parsed number.
  return ParseInteger(text, value) && *value >= low && *value <= high;
}

// The kernel's number of the request's input: in0..in5 for a library channel, 1 or 2 for a fan.
int InputNumber(const SetRequest& request) {
  // Fan requests carry the fan index, so the kernel number is that plus one. Voltage requests
  // carry the library channel, which is looked up in kVoltageInputs to find the position that
  // names the hwmon file.
  if (request.what == What::kFanMin || request.what == What::kFanDivisor) return request.index + 1;
  for (int input = 0; input < kVoltageChannels; ++input)
    if (kVoltageInputs[input].channel == request.index) return input;
  // A channel absent from kVoltageInputs yields 0.
  return 0;
}

}  // namespace

std::string SettingWordList() {
  std::string text;
  for (const SettingForm& form : kSettingForms)
    text += (text.empty() ? "" : ", ") + std::string(form.word);
  return text;
}

std::string SettingUsage() {
  std::string text;
  for (const SettingForm& form : kSettingForms)
    text += (text.empty() ? "" : " | ") + std::string(form.word) + " " + form.args;
  return text;
}

std::string SettingHelp() {
  std::string text;
  for (const SettingForm& form : kSettingForms) {
    const std::string usage = std::string(form.word) + " " + form.args;
    // Pads the word and its arguments to 16 columns so the help texts line up; a longer usage
    // pushes its text to the right.
    Appendf(&text, "  %-16s %s\n", usage.c_str(), form.help);
  }
  return text;
}

const SettingForm& FormOf(const SetRequest& request) {
  // Every temperature limit shares kTempLimit, so for those the selector held in request.index
  // picks the row; for any other kind the first row with that What wins.
  for (const SettingForm& form : kSettingForms)
    if (form.what == request.what &&
        (request.what != What::kTempLimit || form.selector == request.index))
      return form;
  // A request that matches no row falls back to the first row.
  return kSettingForms[0];
}

const SettingForm* MatchKey(std::string_view key, int* number) {
  for (const SettingForm& form : kSettingForms) {
    const std::string_view prefix = form.key_prefix;
    const std::string_view suffix = form.key_suffix;
    // The size check comes first, so neither substr call starts past the end of key.
    if (key.size() < prefix.size() + suffix.size() || key.substr(0, prefix.size()) != prefix ||
        key.substr(key.size() - suffix.size()) != suffix)
      continue;
    const std::string_view middle =
        key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    // A numberless form matches only its exact key: "temp1_max" has prefix "temp1_max", an empty
    // suffix and an empty middle, so *number is 0.
    if (form.inputs == 0 && middle.empty()) {
      *number = 0;
      return &form;
    }
    // A numbered key takes exactly one digit from first to first+inputs-1. For example, "in4_max"
    // skips in-min on its suffix, then in-max leaves the middle "4", inside that range, so *number
    // is 4.
    if (form.inputs != 0 && middle.size() == 1 && middle[0] >= '0' + form.first &&
        middle[0] < '0' + form.first + form.inputs) {
      *number = middle[0] - '0';
      return &form;
    }
  }
  return nullptr;
}

std::string ConfigKey(const SetRequest& request) {
  const SettingForm& form = FormOf(request);
  // Numberless rows have an empty suffix, so the prefix alone is the key.
  if (form.inputs == 0) return form.key_prefix;
  // For example, fan-div on fan index 0 gives "fan1_div", and in-max on the channel at position 4
  // of kVoltageInputs gives "in4_max".
  return form.key_prefix + std::to_string(InputNumber(request)) + form.key_suffix;
}

std::string ConfigValue(const SetRequest& request) {
  std::string text;
  // Voltages keep up to 15 significant digits, so 12.5 is written back as "12.5"; every other
  // setting is a whole number written without a fraction.
  if (request.what == What::kVoltMin || request.what == What::kVoltMax)
    Appendf(&text, "%.15g", request.value);
  else
    Appendf(&text, "%.0f", request.value);
  return text;
}

bool ParseSetWords(const std::string* words, int count, SetRequest* request, std::string* error) {
  if (count < 1) {
    *error = Format("set: say what to set (%s)", SettingWordList().c_str());
    return false;
  }
  const SettingForm* word = nullptr;
  for (const SettingForm& form : kSettingForms)
    if (words[0] == form.word) word = &form;
  if (word == nullptr) {
    *error = Format("set: unknown setting '%s' (%s)", words[0].c_str(), SettingWordList().c_str());
    return false;
  }
  // Any word count other than this is refused, before any field of request is touched.
  const int args = word->inputs == 0 ? 1 : 2;  // an input number and a value, or a value
  if (count - 1 != args) {
    *error = Format("set %s: expects %d value%s", word->word, args, args == 1 ? "" : "s");
    return false;
  }
  request->what = word->what;
  // The value is always the last word, whichever the form; shown keeps the user's spelling for the
  // report.
  const std::string& value_text = words[count - 1];
  request->shown = value_text;
  // For a numberless form the index is the row's selector: the temperature limit's selector, or 0
  // for dac.
  long index = word->selector;
  if (args == 2) {
    const bool fan = word->what == What::kFanMin || word->what == What::kFanDivisor;
    long input = 0;
    // Fans are numbered from 1 and voltage inputs from 0, as the hwmon keys are.
    if (fan ? !WholeIn(words[1], 1, kFans, &input)
            : !WholeIn(words[1], 0, kVoltageChannels - 1, &input)) {
      *error = Format("set %s: '%s' is not %s", word->word, words[1].c_str(),
                      fan ? "a fan 1 or 2" : "a voltage input 0 to 5");
      return false;
    }
    // The typed number is turned into the library's index through the input tables, so
    // request.index need not equal what the user typed.
    index = fan ? kFanInputs[input - 1].fan : kVoltageInputs[input].channel;
  }
  request->index = static_cast<uint8_t>(index);
  long whole = 0;
  switch (word->what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      double volts = 0;
      if (!ParseDecimal(value_text, &volts)) {
        // Not a number at all ("12.", "1e1"): said so, rather than as a value out of range.
        *error = Format("set %s: '%s' is not a number (a voltage such as 12 or 12.5)", word->word,
                        value_text.c_str());
        return false;
      }
      // RawFromVolts both converts to the raw byte and refuses a voltage the channel cannot hold;
      // the message then shows that channel's MaxVolts.
      if (!RawFromVolts(static_cast<int>(index), volts, &request->raw)) {
        const VoltageInput& input = VoltageInputOf(static_cast<uint8_t>(index));
        *error =
            Format("set %s: '%s' is not a voltage from 0 to %.2f V for %s (%s)", word->word,
                   value_text.c_str(), MaxVolts(static_cast<int>(index)), input.name, input.label);
        return false;
      }
      // Voltages return here, so value keeps the decimal volts instead of the whole number set at
      // the end.
      request->value = volts;
      return true;
    }
    case What::kTempLimit: {
      // Selector 2 is the 0-to-7 field of register 0x3A, not a temperature; the other selectors
      // take degrees from kMinLimitCelsius to kMaxLimitCelsius.
      const long low = index == 2 ? 0 : kMinLimitCelsius;
      const long high = index == 2 ? 7 : kMaxLimitCelsius;
      if (!WholeIn(value_text, low, high, &whole)) {
        *error = Format("set %s: '%s' is not %s from %ld to %ld", word->word, value_text.c_str(),
                        index == 2 ? "a value" : "a temperature in degrees C", low, high);
        return false;
      }
      request->raw = static_cast<uint8_t>(whole);
      break;
    }
    case What::kFanMin:
      // A speed is accepted if any divisor code can count it, from MinRpm of code 3 up to MaxRpm
      // of code 0. Only rpm is stored here.
      if (!WholeIn(value_text, MinRpm(3), MaxRpm(0), &whole)) {
        *error = Format("set fan-min: '%s' is not a speed from %u to %u RPM", value_text.c_str(),
                        MinRpm(3), MaxRpm(0));
        return false;
      }
      request->rpm = static_cast<uint32_t>(whole);
      break;
    case What::kFanDivisor:
      // The check for whole < 1 runs before the cast, so a negative number cannot wrap to a huge
      // divisor; DivisorCode refuses the rest and stores the code in raw.
      if (!ParseInteger(value_text, &whole) || whole < 1 ||
          !DivisorCode(static_cast<uint32_t>(whole), &request->raw)) {
        *error = Format("set fan-div: '%s' is not a divisor 1, 2, 4 or 8", value_text.c_str());
        return false;
      }
      break;
    case What::kDac:
      if (!WholeIn(value_text, 0, 255, &whole)) {
        *error = Format("set dac: '%s' is not a value from 0 to 255", value_text.c_str());
        return false;
      }
      request->raw = static_cast<uint8_t>(whole);
      break;
  }
  // Whole-number settings keep the parsed number in the user's unit, as ConfigValue writes it.
  request->value = static_cast<double>(whole);
  return true;
}

}  // namespace telvmon
