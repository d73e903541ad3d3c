#include <cmath>
#include <nlohmann/json.hpp>

#include "chips/alarms.h"
#include "render/format.h"
#include "render/render.h"
#include "render/render_control.h"
#include "render/result_text.h"

namespace telvmon {
namespace {

using Json = nlohmann::ordered_json;

// Three decimals, as the text shows two: enough for a reading, without binary noise.
double Rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

std::string Hex(uint8_t value) {
  std::string text;
  Appendf(&text, "0x%02x", value);
  return text;
}

Json BitList(uint8_t bits) {
  Json list = Json::array();
  for (int bit = 0; bit < 8; ++bit)
    if ((bits >> bit) & 1) list.push_back(bit);
  return list;
}

Json ChipJson(const ChipSnapshot& chip) {
  Json j;
  j["chip"] = Hex(chip.addr);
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
  for (int ch = 0; ch < kVoltageChannels; ++ch) {
    in.push_back({{"name", "in" + std::to_string(ch)},
                  {"label", kRailLabels[ch]},
                  {"register", Hex(kReadingRegister[ch])},
                  {"volts", Rounded(Volts(ch, chip.in[ch]))},
                  {"min_volts", Rounded(Volts(ch, chip.in_low[ch]))},
                  {"max_volts", Rounded(Volts(ch, chip.in_high[ch]))},
                  {"alarm", alarms.voltage[ch]},
                  {"raw", chip.in[ch]},
                  {"raw_min", chip.in_low[ch]},
                  {"raw_max", chip.in_high[ch]}});
  }
  j["temp"] = {{"celsius", Celsius(chip.temp)},
               {"limit0_celsius", Celsius(chip.temp_limit[0])},
               {"limit1_celsius", Celsius(chip.temp_limit[1])},
               {"limit2", chip.temp_limit[2]},
               {"alarm", alarms.temperature},
               {"raw", chip.temp}};
  static constexpr const char* kStates[] = {"running", "stopped", "unreadable"};
  Json& fans = j["fans"] = Json::array();
  for (int fan = 0; fan < kFans; ++fan) {
    const uint8_t divisor = chip.fan_divisor[fan];
    const FanSpeed speed = FanRpm(chip.fan_count[fan], divisor);
    const FanSpeed limit = FanRpm(chip.fan_limit[fan], divisor);
    Json f = {{"name", "fan" + std::to_string(fan)},
              {"state", kStates[static_cast<int>(speed.state)]},
              {"rpm", speed.rpm}};
    f["min_rpm"] = limit.state == FanState::kUnreadable ? Json() : Json(limit.rpm);
    f["divisor"] = DivisorOf(divisor);
    f["alarm"] = alarms.fan[fan];
    f["count"] = chip.fan_count[fan];
    f["limit_count"] = chip.fan_limit[fan];
    f["divisor_code"] = divisor;
    fans.push_back(f);
  }
  j["vid"] = chip.vid;
  j["status"] = {chip.status1, chip.status2};
  j["other_alarm_bits"] = {{"status1", BitList(alarms.other1)},
                           {"status2", BitList(alarms.other2)}};
  return j;
}

// The raw bytes back out of a chip's object.
void ChipFromJson(const Json& j, ChipSnapshot* chip) {
  long addr = 0;
  addr = std::strtol(j.at("chip").get<std::string>().c_str(), nullptr, 16);
  chip->addr = static_cast<uint8_t>(addr);
  if (!j.at("ok").get<bool>()) {
    chip->result = j.at("code").get<uint32_t>();
    chip->failed_call = j.value("call", "");
    chip->message = j.value("message", "");
    return;
  }
  const Json& in = j.at("in");
  for (int ch = 0; ch < kVoltageChannels; ++ch) {
    chip->in[ch] = in.at(ch).at("raw").get<uint8_t>();
    chip->in_low[ch] = in.at(ch).at("raw_min").get<uint8_t>();
    chip->in_high[ch] = in.at(ch).at("raw_max").get<uint8_t>();
  }
  const Json& temp = j.at("temp");
  chip->temp = temp.at("raw").get<uint8_t>();
  chip->temp_limit[0] = static_cast<uint8_t>(temp.at("limit0_celsius").get<int>());
  chip->temp_limit[1] = static_cast<uint8_t>(temp.at("limit1_celsius").get<int>());
  chip->temp_limit[2] = temp.at("limit2").get<uint8_t>();
  for (int fan = 0; fan < kFans; ++fan) {
    const Json& f = j.at("fans").at(fan);
    chip->fan_count[fan] = f.at("count").get<uint8_t>();
    chip->fan_limit[fan] = f.at("limit_count").get<uint8_t>();
    chip->fan_divisor[fan] = f.at("divisor_code").get<uint8_t>();
  }
  chip->vid = j.at("vid").get<uint8_t>();
  chip->status1 = j.at("status").at(0).get<uint8_t>();
  chip->status2 = j.at("status").at(1).get<uint8_t>();
}

}  // namespace

// "2026-12-15T07:01:02.123Z", from the days-from-civil algorithm run backwards (no time zone
// database needed).
std::string IsoTimeText(int64_t time_ms) {
  const int64_t seconds = time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000;
  const auto ms = static_cast<int>(time_ms - seconds * 1000);
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const auto in_day = static_cast<int>(seconds - days * 86400);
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

void RenderJson(const Snapshot& snapshot, std::string* out) {
  Json j;
  j["time"] = IsoTimeText(snapshot.time_ms);
  j["time_ms"] = snapshot.time_ms;
  j["adapter"] = snapshot.adapter;
  if (snapshot.open_error != 0) {
    j["ok"] = false;
    j["error"] = ResultText(snapshot.open_error);
    j["code"] = snapshot.open_error;
    j["message"] = snapshot.open_message;
  } else {
    j["ok"] = true;
    j["read_seconds"] = Rounded(snapshot.read_seconds * 1000.0) / 1000.0;
    Json& chips = j["chips"] = Json::array();
    for (const ChipSnapshot& chip : snapshot.chips) chips.push_back(ChipJson(chip));
    if (!snapshot.control.empty()) j["control"] = ControlJson(snapshot);
  }
  *out += j.dump();
  *out += '\n';
}

bool ParseJson(const std::string& text, Snapshot* snapshot, std::string* error) {
  try {
    const Json j = Json::parse(text);
    Snapshot parsed;
    parsed.time_ms = j.at("time_ms").get<int64_t>();
    parsed.adapter = j.at("adapter").get<std::string>();
    if (!j.at("ok").get<bool>()) {
      parsed.open_error = j.at("code").get<uint32_t>();
      parsed.open_message = j.value("message", "");
    } else {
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
