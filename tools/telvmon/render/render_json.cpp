/*
 * Writes a snapshot as one JSON object on one line and parses such an object back. RenderJson
 * writes the time, the adapter and the bus, then either the open failure or one object per chip
 * from ChipJson, followed by the control array. ParseJson reverses this through ChipFromJson and
 * ControlFromJson. Those read back only the raw register bytes, not the derived volts or RPM, so
 * the reader computes the derived values again. An input the server ignores is left out of its
 * chip's object, and the parser marks any input it does not find as ignored. A missing key or a
 * wrong type throws a json exception, which ParseJson turns into false and the exception's
 * message.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/result_text.h"
#include "chips/alarms.h"
#include "chips/sensors.h"
#include "render/render.h"
#include "render/render_control.h"

namespace telvmon {
namespace {

using Json = nlohmann::ordered_json;

// Milliseconds, without binary noise.
double Rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

// The numbers of the set bits, low to high; for example, 0x05 gives [0,2].
Json BitList(uint8_t bits) {
  Json list = Json::array();
  for (int bit = 0; bit < 8; ++bit)
    if ((bits >> bit) & 1) list.push_back(bit);
  return list;
}

// A failed chip's object has only its identity and error fields, because none of its registers can
// be trusted.
Json ChipJson(const ChipSnapshot& chip, const std::string& bus) {
  Json j;
  j["chip"] = Hex(chip.addr);
  j["name"] = ChipName(chip, bus);
  // An empty type becomes null rather than "".
  j["type"] = chip.type.empty() ? Json() : Json(chip.type);
  if (chip.result != 0) {
    j["ok"] = false;
    j["error"] = ResultText(chip.result);
    j["code"] = chip.result;
    j["call"] = chip.failed_call;
    if (!chip.message.empty()) j["message"] = chip.message;
    return j;
  }
  const Alarms alarms = DecodeAlarms(chip.status1, chip.status2);
  j["ok"] = true;
  Json& in = j["in"] = Json::array();
  // Each input carries both derived values and raw bytes; ChipFromJson reads back only raw,
  // raw_min and raw_max.
  for (int input = 0; input < kVoltageChannels; ++input) {
    if ((chip.ignored & VoltageBit(input)) != 0) continue;
    const VoltageInput& v = kVoltageInputs[input];
    const int ch = v.channel;
    in.push_back({{"name", v.name},
                  {"label", v.label},
                  {"register", Hex(v.reg)},
                  {"volts", RoundedVolts(ch, chip.in[ch])},
                  {"min_volts", RoundedVolts(ch, chip.in_low[ch])},
                  {"max_volts", RoundedVolts(ch, chip.in_high[ch])},
                  {"alarm", alarms.voltage[ch]},
                  {"raw", chip.in[ch]},
                  {"raw_min", chip.in_low[ch]},
                  {"raw_max", chip.in_high[ch]}});
  }
  // The temperature object is present only when the temperature is not ignored. A limit flagged
  // celsius is written under name_celsius in degrees; any other limit is written as its raw byte
  // under its plain name.
  if ((chip.ignored & kTempMask) == 0) {
    Json temp = {{"name", kTempName}, {"celsius", Celsius(chip.temp)}};
    for (const TempLimit& limit : kTempLimits) {
      const uint8_t value = chip.temp_limit[limit.selector];
      if (limit.celsius)
        temp[std::string(limit.name) + "_celsius"] = Celsius(value);
      else
        temp[limit.name] = value;
    }
    temp["alarm"] = alarms.temperature;
    temp["raw"] = chip.temp;
    j["temp"] = temp;
  }
  // Indexed by the numeric value of FanState, so position i must name state i.
  static constexpr const char* kStates[] = {"running", "stopped", "unreadable"};
  Json& fans = j["fans"] = Json::array();
  for (int input = 0; input < kFans; ++input) {
    if ((chip.ignored & FanBit(input)) != 0) continue;
    const int fan = kFanInputs[input].fan;
    const uint8_t divisor = chip.fan_divisor[fan];
    const FanSpeed speed = FanRpm(chip.fan_count[fan], divisor);
    const FanSpeed limit = FanRpm(chip.fan_limit[fan], divisor);
    Json f = {{"name", kFanInputs[input].name},
              {"register", Hex(kFanInputs[input].reg)},
              {"state", kStates[static_cast<int>(speed.state)]},
              {"rpm", speed.rpm}};
    // An unreadable limit count gives null, not an RPM.
    f["min_rpm"] = limit.state == FanState::kUnreadable ? Json() : Json(limit.rpm);
    f["divisor"] = DivisorOf(divisor);
    f["alarm"] = alarms.fan[fan];
    f["count"] = chip.fan_count[fan];
    f["limit_count"] = chip.fan_limit[fan];
    f["divisor_code"] = divisor;
    fans.push_back(f);
  }
  j["vid"] = chip.vid;
  // A two-element array [status1, status2]; ChipFromJson reads it back by position.
  j["status"] = {chip.status1, chip.status2};
  j["other_alarm_bits"] = {{"status1", BitList(alarms.other1)},
                           {"status2", BitList(alarms.other2)}};
  return j;
}

// The raw bytes back out of a chip's object; an input it leaves out is one the server ignores.
void ChipFromJson(const Json& j, ChipSnapshot* chip) {
  // The chip's hex string, as in ControlFromJson.
  long addr = 0;
  addr = std::strtol(j.at("chip").get<std::string>().c_str(), nullptr, 16);
  chip->addr = static_cast<uint8_t>(addr);
  if (j.contains("type") && j.at("type").is_string()) chip->type = j.at("type").get<std::string>();
  if (!j.at("ok").get<bool>()) {
    chip->result = j.at("code").get<uint32_t>();
    chip->failed_call = j.value("call", "");
    chip->message = j.value("message", "");
    return;
  }
  // Starts with every bit from 0 through kTempBit set, meaning every input is ignored; each input
  // found in the object clears its own bit.
  chip->ignored = static_cast<uint16_t>((1u << (kTempBit + 1)) - 1);
  for (const Json& v : j.at("in")) {
    // The name maps to a sensor bit, and the inner loop finds the voltage input with that bit. A
    // name that matches no voltage input changes nothing.
    const uint16_t bit = SensorBit(v.at("name").get<std::string>().c_str());
    for (int input = 0; input < kVoltageChannels; ++input) {
      if (bit != VoltageBit(input)) continue;
      const int ch = kVoltageInputs[input].channel;
      chip->in[ch] = v.at("raw").get<uint8_t>();
      chip->in_low[ch] = v.at("raw_min").get<uint8_t>();
      chip->in_high[ch] = v.at("raw_max").get<uint8_t>();
      chip->ignored = static_cast<uint16_t>(chip->ignored & ~bit);
    }
  }
  if (j.contains("temp")) {
    const Json& temp = j.at("temp");
    chip->temp = temp.at("raw").get<uint8_t>();
    // A celsius limit is read back from its _celsius key as an integer and cast to a byte; any
    // other limit is read back from its plain name.
    for (const TempLimit& limit : kTempLimits)
      chip->temp_limit[limit.selector] =
          limit.celsius
              ? static_cast<uint8_t>(temp.at(std::string(limit.name) + "_celsius").get<int>())
              : temp.at(limit.name).get<uint8_t>();
    chip->ignored = static_cast<uint16_t>(chip->ignored & ~kTempMask);
  }
  for (const Json& f : j.at("fans")) {
    const uint16_t bit = SensorBit(f.at("name").get<std::string>().c_str());
    for (int input = 0; input < kFans; ++input) {
      if (bit != FanBit(input)) continue;
      const int fan = kFanInputs[input].fan;
      chip->fan_count[fan] = f.at("count").get<uint8_t>();
      chip->fan_limit[fan] = f.at("limit_count").get<uint8_t>();
      chip->fan_divisor[fan] = f.at("divisor_code").get<uint8_t>();
      chip->ignored = static_cast<uint16_t>(chip->ignored & ~bit);
    }
  }
  // The status bytes come from positions 0 and 1 of the "status" array.
  chip->vid = j.at("vid").get<uint8_t>();
  chip->status1 = j.at("status").at(0).get<uint8_t>();
  chip->status2 = j.at("status").at(1).get<uint8_t>();
}

}  // namespace

// "2026-12-15T07:01:02.123Z", from the days-from-civil algorithm run backwards (no time zone
// database needed).
std::string IsoTimeText(int64_t time_ms) {
  // Floor division, so times before the epoch work: -1 ms gives seconds -1 and ms 999, which
  // prints as 1969-12-31T23:59:59.999Z.
  const int64_t seconds = time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000;
  const auto ms = static_cast<int>(time_ms - seconds * 1000);
  // Floor division again, so in_day is always within 0..86399.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const auto in_day = static_cast<int>(seconds - days * 86400);
  // Moves the day count so that it starts on 0000-03-01. Years then begin in March and February's
  // leap day falls at the end of a year; 146097 is the number of days in a 400-year era. Worked
  // example for time 0: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1,
  // year 369+1600+1, which gives 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  std::string text;
  Appendf(&text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(year), month, day,
          in_day / 3600, in_day / 60 % 60, in_day % 60, ms);
  return text;
}

// read_seconds, chips and control appear only on success; the control key is left out entirely
// when serve drives no DAC.
void RenderJson(const Snapshot& snapshot, std::string* out) {
  Json j;
  j["time"] = IsoTimeText(snapshot.time_ms);
  j["time_ms"] = snapshot.time_ms;
  j["adapter"] = snapshot.adapter;
  j["bus"] = snapshot.bus;
  if (snapshot.open_error != 0) {
    j["ok"] = false;
    j["error"] = ResultText(snapshot.open_error);
    j["code"] = snapshot.open_error;
    j["message"] = snapshot.open_message;
  } else {
    j["ok"] = true;
    j["read_seconds"] = Rounded(snapshot.read_seconds);
    Json& chips = j["chips"] = Json::array();
    for (const ChipSnapshot& chip : snapshot.chips) chips.push_back(ChipJson(chip, snapshot.bus));
    if (!snapshot.control.empty()) j["control"] = ControlJson(snapshot);
  }
  *out += j.dump();
  *out += '\n';
}

// The object has no time_ms or adapter, so ParseJson rejects it.
void RenderJsonError(const std::string& message, std::string* out) {
  Json j;
  j["ok"] = false;
  j["error"] = message;
  *out += j.dump();
  *out += '\n';
}

// Parses into a local Snapshot and assigns it only at the end, so the caller's snapshot stays
// untouched when any key is missing. "bus" is optional and defaults to empty.
bool ParseJson(const std::string& text, Snapshot* snapshot, std::string* error) {
  try {
    const Json j = Json::parse(text);
    Snapshot parsed;
    parsed.time_ms = j.at("time_ms").get<int64_t>();
    parsed.adapter = j.at("adapter").get<std::string>();
    parsed.bus = j.value("bus", "");
    if (!j.at("ok").get<bool>()) {
      parsed.open_error = j.at("code").get<uint32_t>();
      parsed.open_message = j.value("message", "");
    } else {
      // An object without read_seconds reads as 0.
      parsed.read_seconds = j.value("read_seconds", 0.0);
      for (const Json& c : j.at("chips")) {
        ChipSnapshot chip;
        ChipFromJson(c, &chip);
        parsed.chips.push_back(chip);
      }
      if (j.contains("control")) ControlFromJson(j.at("control"), &parsed);
    }
    *snapshot = parsed;
    return true;
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace telvmon
