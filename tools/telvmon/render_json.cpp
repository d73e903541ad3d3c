/*
 * Writes one chip's reading as a single-line JSON object: its address and adapter, then either the
 * failure (error text, numeric code, failing call) or the voltage inputs, the temperature with its
 * limits, the fans, the VID, the two raw status bytes and the status bits that DecodeAlarms
 * reports as other alarms. Everything is appended to `out` through Appendf, and array commas come
 * from checking for the first element. Values that are free text go through Text, which drops the
 * characters JSON would need escaped.
 */
#include <cstdio>

#include "alarms.h"
#include "format.h"
#include "render.h"
#include "result_text.h"

namespace telvmon {
namespace {


const char* Bool(bool value) { return value ? "true" : "false"; }

// A JSON string without characters that need escaping (adapter names and texts of our own).
void Text(std::string* out, const char* key, const char* value) {
  Appendf(out, "\"%s\":\"", key);
  // Quotes, backslashes and control characters are dropped rather than escaped: an adapter named
  // `a"b` comes out as `ab`, so the output stays valid JSON without any escape handling.
  for (const char* c = value; *c != '\0'; ++c)
    if (*c != '"' && *c != '\\' && static_cast<unsigned char>(*c) >= 0x20) *out += *c;
  *out += '"';
}

// The set bits of a status byte as an array of bit numbers, lowest first: 0x05 gives [0,2], and 0
// gives [].
void BitList(std::string* out, uint8_t bits) {
  *out += '[';
  bool first = true;
  for (int bit = 0; bit < 8; ++bit) {
    if (((bits >> bit) & 1) == 0) continue;
    Appendf(out, first ? "%d" : ",%d", bit);
    first = false;
  }
  *out += ']';
}

}  // namespace

void RenderJson(const ChipSnapshot& chip, const char* adapter, std::string* out) {
  Appendf(out, "{\"chip\":\"0x%02x\",", chip.addr);
  Text(out, "adapter", adapter);
  // A failed chip has no readings to show, only ok false, the error text, its code and the call
  // that failed.
  if (chip.result != 0) {
    *out += ",\"ok\":false,";
    Text(out, "error", ResultText(chip.result));
    Appendf(out, ",\"code\":%u,", chip.result);
    Text(out, "call", chip.failed_call);
    *out += "}\n";
    return;
  }
  const Alarms alarms = DecodeAlarms(chip.status1, chip.status2);
  *out += ",\"ok\":true,\"in\":[";
  // Volts converts per channel, so the same raw byte can give different volts on two channels; the
  // raw bytes are written too so that the conversion can be checked.
  for (int ch = 0; ch < kVoltageChannels; ++ch) {
    Appendf(out,
           "%s{\"name\":\"in%d\",\"register\":\"0x%02x\",\"volts\":%.3f,\"min_volts\":%.3f,"
           "\"max_volts\":%.3f,\"alarm\":%s,\"raw\":%u,\"raw_min\":%u,\"raw_max\":%u}",
           ch == 0 ? "" : ",", ch, kReadingRegister[ch], Volts(ch, chip.in[ch]),
           Volts(ch, chip.in_low[ch]), Volts(ch, chip.in_high[ch]), Bool(alarms.voltage[ch]),
           chip.in[ch], chip.in_low[ch], chip.in_high[ch]);
  }
  // Limits 0 and 1 are converted to Celsius, while limit 2 is written as its raw number.
  Appendf(out,
         "],\"temp\":{\"celsius\":%d,\"limit0_celsius\":%d,\"limit1_celsius\":%d,\"limit2\":%u,"
         "\"alarm\":%s,\"raw\":%u},\"fans\":[",
         Celsius(chip.temp), Celsius(chip.temp_limit[0]), Celsius(chip.temp_limit[1]),
         chip.temp_limit[2], Bool(alarms.temperature), chip.temp);
  // Indexed by the FanState value cast to int, so this order must match the enum's order.
  static constexpr const char* kStates[] = {"running", "stopped", "unreadable"};
  for (int fan = 0; fan < kFans; ++fan) {
    const uint8_t divisor = chip.fan_divisor[fan];
    const FanSpeed speed = FanRpm(chip.fan_count[fan], divisor);
    const FanSpeed limit = FanRpm(chip.fan_limit[fan], divisor);
    Appendf(out, "%s{\"name\":\"fan%d\",\"state\":\"%s\",\"rpm\":%u,", fan == 0 ? "" : ",", fan,
           kStates[static_cast<int>(speed.state)], speed.rpm);
    // A limit count that FanRpm cannot turn into a speed is written as null rather than as a
    // number.
    if (limit.state == FanState::kUnreadable)
      *out += "\"min_rpm\":null,";
    else
      Appendf(out, "\"min_rpm\":%u,", limit.rpm);
    Appendf(out, "\"divisor\":%u,\"alarm\":%s,\"count\":%u,\"limit_count\":%u,\"divisor_code\":%u}",
           DivisorOf(divisor), Bool(alarms.fan[fan]), chip.fan_count[fan], chip.fan_limit[fan],
           divisor);
  }
  Appendf(out, "],\"vid\":%u,\"status\":[%u,%u],\"other_alarm_bits\":{\"status1\":", chip.vid,
         chip.status1, chip.status2);
  BitList(out, alarms.other1);
  *out += ",\"status2\":";
  BitList(out, alarms.other2);
  *out += "}}\n";
}

}  // namespace telvmon
