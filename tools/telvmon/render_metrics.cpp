// The Prometheus exposition of a snapshot: base units (volts, degrees Celsius, seconds), one
// gauge family per quantity, labels chip, sensor and the rail's label, as the node exporter's
// hwmon collector names them. OpenMetrics adds the unit lines and the closing # EOF.
#include <charconv>
#include <functional>

#include "alarms.h"
#include "format.h"
#include "render.h"

namespace telvmon {
namespace {

// The metadata of one gauge family; an empty `unit` means the name carries no unit, and then no
// UNIT line is written.
struct Family {
  const char* name;
  const char* unit;  // OpenMetrics unit, when the name ends with it
  const char* help;
};

std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The chip's address as two hex digits, e.g. chip="0x2c"; every sample of the chip starts with
// this label.
std::string ChipLabel(const ChipSnapshot& chip) {
  std::string text;
  Appendf(&text, "chip=\"0x%02x\"", chip.addr);
  return text;
}

// One family: its header and the samples that `samples` appends; nothing when it has none.
void Emit(const Family& family, bool openmetrics,
          const std::function<void(std::string*)>& samples, std::string* out) {
  // The samples are gathered first so that a family with none, such as when every chip failed,
  // writes no HELP or TYPE lines either.
  std::string lines;
  samples(&lines);
  if (lines.empty()) return;
  Appendf(out, "# HELP %s %s\n# TYPE %s gauge\n", family.name, family.help, family.name);
  if (openmetrics && family.unit[0] != '\0') Appendf(out, "# UNIT %s %s\n", family.name, family.unit);
  *out += lines;
}

void Sample(std::string* out, const char* name, const std::string& labels, double value) {
  *out += name;
  *out += '{' + labels + "} " + Number(value) + '\n';
}

// The working chips only: a chip that failed has no readings to show.
template <typename Fn>
std::function<void(std::string*)> ForChips(const Snapshot& snapshot, Fn fn) {
  // The snapshot is captured by reference, so the returned function must be called while the
  // snapshot lives; Emit calls it at once. The alarms are decoded again for each family.
  return [&snapshot, fn](std::string* out) {
    for (const ChipSnapshot& chip : snapshot.chips)
      if (chip.result == 0) fn(chip, DecodeAlarms(chip.status1, chip.status2), out);
  };
}

// The sensor name and index are joined, so "in" and 3 give sensor="in3".
std::string SensorLabels(const ChipSnapshot& chip, const char* sensor, int index) {
  std::string text = ChipLabel(chip);
  Appendf(&text, ",sensor=\"%s%d\"", sensor, index);
  return text;
}

}  // namespace

void RenderMetrics(const Snapshot& snapshot, bool openmetrics, std::string* out) {
  // The up and last-result families cover every chip, failed ones included, so a failure shows as
  // 0 with its code. The families built with ForChips leave failed chips out.
  static constexpr Family kUp = {"telv_chip_up", "",
                                 "1 when every register of the chip was read, 0 when a call failed."};
  Emit(kUp, openmetrics, [&](std::string* o) {
    for (const ChipSnapshot& chip : snapshot.chips)
      Sample(o, kUp.name, ChipLabel(chip), chip.result == 0 ? 1 : 0);
  }, out);
  static constexpr Family kResult = {
      "telv_chip_last_result", "",
      "Result code of the last reading: 0, or the library's error code (1117 bus error)."};
  Emit(kResult, openmetrics, [&](std::string* o) {
    for (const ChipSnapshot& chip : snapshot.chips)
      Sample(o, kResult.name, ChipLabel(chip), chip.result);
  }, out);

  static constexpr Family kTemp = {"telv_temperature_celsius", "celsius",
                                   "Chip temperature in degrees Celsius."};
  Emit(kTemp, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms&, std::string* o) {
    Sample(o, kTemp.name, ChipLabel(c), Celsius(c.temp));
  }), out);
  static constexpr Family kTempLimit = {
      "telv_temperature_limit_celsius", "celsius",
      "Temperature limits 0 and 1 (registers 0x38, 0x39) in degrees Celsius."};
  // Only selectors 0 and 1 are exported here; limit 2 appears only in the JSON, as a raw number.
  Emit(kTempLimit, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms&, std::string* o) {
    for (int sel = 0; sel < 2; ++sel)
      Sample(o, kTempLimit.name, ChipLabel(c) + ",limit=\"" + std::to_string(sel) + "\"",
             Celsius(c.temp_limit[sel]));
  }), out);

  // The reading, then the low and the high limit.
  static constexpr Family kVolts[] = {
      {"telv_voltage_volts", "volts", "Voltage input reading in volts."},
      {"telv_voltage_min_volts", "volts", "Low limit of the voltage input in volts."},
      {"telv_voltage_max_volts", "volts", "High limit of the voltage input in volts."},
  };
  // One loop emits three families, with `which` choosing the byte array: 0 the readings, 1 the low
  // limits, 2 the high limits. `family` refers to an element of the static array, so it outlives
  // the lambda.
  for (int which = 0; which < 3; ++which) {
    const Family& family = kVolts[which];
    Emit(family, openmetrics, ForChips(snapshot, [which, &family](const ChipSnapshot& c, const Alarms&, std::string* o) {
      const uint8_t* bytes = which == 0 ? c.in : which == 1 ? c.in_low : c.in_high;
      for (int ch = 0; ch < kVoltageChannels; ++ch)
        Sample(o, family.name,
               SensorLabels(c, "in", ch) + ",label=\"" + kRailLabels[ch] + "\"",
               Volts(ch, bytes[ch]));
    }), out);
  }

  static constexpr Family kFan = {"telv_fan_rpm", "",
                                  "Fan speed in revolutions per minute; 0 when stopped."};
  // A fan whose speed is unreadable gets no sample at all, while a stopped fan reports 0.
  Emit(kFan, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms&, std::string* o) {
    for (int fan = 0; fan < kFans; ++fan) {
      const FanSpeed speed = FanRpm(c.fan_count[fan], c.fan_divisor[fan]);
      if (speed.state != FanState::kUnreadable)
        Sample(o, kFan.name, SensorLabels(c, "fan", fan), speed.rpm);
    }
  }), out);
  static constexpr Family kFanMin = {"telv_fan_min_rpm", "",
                                     "Lowest fan speed before the alarm, in revolutions per minute."};
  Emit(kFanMin, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms&, std::string* o) {
    for (int fan = 0; fan < kFans; ++fan) {
      const FanSpeed limit = FanRpm(c.fan_limit[fan], c.fan_divisor[fan]);
      if (limit.state != FanState::kUnreadable)
        Sample(o, kFanMin.name, SensorLabels(c, "fan", fan), limit.rpm);
    }
  }), out);
  // DivisorOf turns the stored divisor code into the divisor itself.
  static constexpr Family kFanDiv = {"telv_fan_divisor", "", "Fan clock divisor: 1, 2, 4 or 8."};
  Emit(kFanDiv, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms&, std::string* o) {
    for (int fan = 0; fan < kFans; ++fan)
      Sample(o, kFanDiv.name, SensorLabels(c, "fan", fan), DivisorOf(c.fan_divisor[fan]));
  }), out);

  static constexpr Family kAlarm = {"telv_alarm", "",
                                    "1 when the chip's status register flags the sensor."};
  // The alarms come straight from the status bits, unlike the text listing, which also flags a
  // stopped fan whose minimum is above 0.
  Emit(kAlarm, openmetrics, ForChips(snapshot, [](const ChipSnapshot& c, const Alarms& a, std::string* o) {
    for (int ch = 0; ch < kVoltageChannels; ++ch)
      Sample(o, kAlarm.name, SensorLabels(c, "in", ch), a.voltage[ch] ? 1 : 0);
    for (int fan = 0; fan < kFans; ++fan)
      Sample(o, kAlarm.name, SensorLabels(c, "fan", fan), a.fan[fan] ? 1 : 0);
    Sample(o, kAlarm.name, ChipLabel(c) + ",sensor=\"temp\"", a.temperature ? 1 : 0);
  }), out);

  static constexpr Family kDuration = {"telv_scrape_duration_seconds", "seconds",
                                       "Time taken to read the chips for this snapshot."};
  // Written without Emit: the duration has no chip label and appears even when every chip failed.
  Appendf(out, "# HELP %s %s\n# TYPE %s gauge\n", kDuration.name, kDuration.help, kDuration.name);
  if (openmetrics) Appendf(out, "# UNIT %s %s\n", kDuration.name, kDuration.unit);
  *out += std::string(kDuration.name) + ' ' + Number(snapshot.read_seconds) + '\n';
  // The OpenMetrics exposition must end with this line; the Prometheus text format has no such
  // marker.
  if (openmetrics) *out += "# EOF\n";
}

}  // namespace telvmon
