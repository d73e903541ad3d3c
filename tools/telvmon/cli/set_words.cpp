// The words of `telvmon set WHAT ARGS`: which setting, which input, and the value in the user's
// unit, checked against what the chip can hold at any divisor.
#include "chips/sensors.h"
#include "chips/units.h"
#include "base/numbers.h"
#include "cli/options.h"
#include "base/format.h"

namespace telvmon {
namespace {

using What = SetRequest::What;

// A word, what it sets, and its input: voltage inputs are named in0 to in5 and fans fan1 and
// fan2 as the kernel names them; each temperature limit has a word of its own.
struct SetWord {
  const char* word;
  What what;
  int args;           // 2: an input number and a value; 1: a value
  uint8_t selector;   // one-value temperature words: the library's limit selector
};
constexpr SetWord kWords[] = {
    {"in-min", What::kVoltMin, 2, 0},    {"in-max", What::kVoltMax, 2, 0},
    {"temp-max", What::kTempLimit, 1, 1}, {"temp-reg38", What::kTempLimit, 1, 0},
    {"temp-reg3a", What::kTempLimit, 1, 2}, {"fan-min", What::kFanMin, 2, 0},
    {"fan-div", What::kFanDivisor, 2, 0}, {"dac", What::kDac, 1, 0},
};
constexpr char kWordList[] = "in-min, in-max, temp-max, temp-reg38, temp-reg3a, fan-min, fan-div, dac";

template <typename... Args>
std::string Format(const char* format, Args... args) {
  std::string text;
  Appendf(&text, format, args...);
  return text;
}

// A whole number from `low` to `high`.
bool WholeIn(const std::string& text, long low, long high, long* value) {
  return ParseInteger(text, value) && *value >= low && *value <= high;
}

}  // namespace

bool ParseSetWords(const std::string* words, int count, SetRequest* request, std::string* error) {
  if (count < 1) {
    *error = Format("set: say what to set (%s)", kWordList);
    return false;
  }
  const SetWord* word = nullptr;
  for (const SetWord& w : kWords)
    if (words[0] == w.word) word = &w;
  if (word == nullptr) {
    *error = Format("set: unknown setting '%s' (%s)", words[0].c_str(), kWordList);
    return false;
  }
  if (count - 1 != word->args) {
    *error =
        Format("set %s: expects %d value%s", word->word, word->args, word->args == 1 ? "" : "s");
    return false;
  }
  request->what = word->what;
  const std::string& value_text = words[count - 1];
  request->shown = value_text;
  long index = word->selector;
  if (word->args == 2) {
    const bool fan = word->what == What::kFanMin || word->what == What::kFanDivisor;
    long input = 0;
    if (fan ? !WholeIn(words[1], 1, kFans, &input)
            : !WholeIn(words[1], 0, kVoltageChannels - 1, &input)) {
      *error = Format("set %s: '%s' is not %s", word->word, words[1].c_str(),
                      fan ? "a fan 1 or 2" : "a voltage input 0 to 5");
      return false;
    }
    index = fan ? kFanInputs[input - 1].fan : kVoltageInputs[input].channel;
  }
  request->index = static_cast<uint8_t>(index);
  long whole = 0;
  switch (word->what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      double volts = 0;
      if (!ParseDecimal(value_text, &volts) ||
          !RawFromVolts(static_cast<int>(index), volts, &request->raw)) {
        const VoltageInput& input = VoltageInputOf(static_cast<uint8_t>(index));
        *error = Format("set %s: '%s' is not a voltage from 0 to %.2f V for %s (%s)", word->word,
                        value_text.c_str(), MaxVolts(static_cast<int>(index)), input.name,
                        input.label);
        return false;
      }
      request->value = volts;
      return true;
    }
    case What::kTempLimit: {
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
      if (!WholeIn(value_text, MinRpm(3), MaxRpm(0), &whole)) {
        *error = Format("set fan-min: '%s' is not a speed from %u to %u RPM", value_text.c_str(),
                        MinRpm(3), MaxRpm(0));
        return false;
      }
      request->rpm = static_cast<uint32_t>(whole);
      break;
    case What::kFanDivisor:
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
  request->value = static_cast<double>(whole);
  return true;
}

}  // namespace telvmon
