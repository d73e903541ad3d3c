// The Prometheus exposition of a snapshot: base units (volts, degrees Celsius, seconds), one
// gauge family per quantity, labels chip, sensor and the rail's label, as the node exporter's
// hwmon collector names them. OpenMetrics adds the unit lines and the closing # EOF.
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/version.h"
#include "chips/alarms.h"
#include "chips/sensors.h"
#include "render/render.h"
#include "render/render_control.h"

namespace telvmon {
namespace {

// One sample line: the family's name, the chip's label and `more` labels, the value.
void Sample(const char* name, const ChipSnapshot& chip, const std::string& more, double value,
            std::string* out) {
  // The chip label always comes first; `more` starts with a comma when it is not empty. For
  // example, telv_chip_up for chip 0x2d gives telv_chip_up{chip="0x2d"} 1.
  Appendf(out, "%s{chip=\"0x%02x\"%s} ", name, chip.addr, more.c_str());
  *out += ShortestNumber(value) + '\n';
}

// A label's value as the exposition format quotes it: backslash, quote and newline escaped.
std::string Quoted(const std::string& value) {
  // For example, a"b becomes "a\"b" and a newline inside the value becomes \n.
  std::string text = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') text += '\\';
    text += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return text + "\"";
}

// The labels of one input: its kernel name, and the configuration's label for it, else `rail`
// (voltages) or none.
std::string Sensor(const char* name, const ChipSnapshot& chip, const char* rail = nullptr) {
  std::string text;
  Appendf(&text, ",sensor=\"%s\"", name);
  // The configured label's slot is found from the kernel name through SensorBit and InputOf. A
  // configured label is escaped with Quoted, while the built-in `rail` text is inserted as it is.
  const std::string& label = chip.labels[static_cast<size_t>(InputOf(SensorBit(name)))];
  if (!label.empty())
    text += ",label=" + Quoted(label);
  else if (rail != nullptr)
    Appendf(&text, ",label=\"%s\"", rail);
  return text;
}

using Samples = void (*)(const char* name, const ChipSnapshot& chip, const Alarms& alarms,
                         std::string* out);

// One gauge family: `samples` appends the lines of one chip, and RenderMetrics writes the header
// once, only when some chip gave a sample.
struct Family {
  const char* name;
  const char* unit;  // OpenMetrics unit, when the name ends with it
  const char* help;
  bool failed_chips_too;  // false: only chips whose reading succeeded have samples
  Samples samples;
};

// `bytes` selects the readings, the low limits or the high limits; it is indexed by channel, not
// by input position.
void Volts(const char* name, const ChipSnapshot& c, const uint8_t* bytes, std::string* out) {
  for (int input = 0; input < kVoltageChannels; ++input) {
    if ((c.ignored & VoltageBit(input)) != 0) continue;
    const VoltageInput& in = kVoltageInputs[input];
    Sample(name, c, Sensor(in.name, c, in.label), RoundedVolts(in.channel, bytes[in.channel]), out);
  }
}

// Each fan the configuration does not ignore, with the library's fan selector.
template <typename Fn>
void Fans(const ChipSnapshot& c, Fn fn) {
  // Passes the library's fan selector, which indexes fan_count, fan_limit and fan_divisor,
  // together with that fan's sensor labels.
  for (int input = 0; input < kFans; ++input)
    if ((c.ignored & FanBit(input)) == 0)
      fn(kFanInputs[input].fan, Sensor(kFanInputs[input].name, c));
}

bool TempShown(const ChipSnapshot& c) { return (c.ignored & kTempMask) == 0; }

// The table's order is the order of the families on the page. Only the first three families also
// cover chips whose reading failed, so that a failed chip still shows up as down and still shows
// its error code.
constexpr Family kFamilies[] = {
    {"telv_chip_up", "", "1 when every register of the chip was read, 0 when a call failed.", true,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       // 1 only when result is 0; any error code gives 0.
       Sample(n, c, "", c.result == 0 ? 1 : 0, o);
     }},
    {"telv_chip_last_result", "",
     "Result code of the last reading: 0, or the library's error code (1117 bus error).", true,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Sample(n, c, "", c.result, o);
     }},
    {"telv_chip_info", "",
     "The chip's type as the host identified it (maker register 0x3E); always 1.", true,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       // No sample at all when the host left the type empty.
       if (!c.type.empty()) Sample(n, c, ",type=\"" + c.type + "\"", 1, o);
     }},
    {"telv_temperature_celsius", "celsius", "Chip temperature in degrees Celsius.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       if (TempShown(c)) Sample(n, c, Sensor(kTempName, c), Celsius(c.temp), o);
     }},
    {"telv_temperature_limit_celsius", "celsius",
     "Temperature limits in degrees Celsius: max (register 0x39, the alarm's), reg38 (0x38).",
     false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       // A chip that ignores its temperature gives no limit samples. Only limits flagged celsius
       // are exported here; byte-valued limits appear only in the JSON.
       if (!TempShown(c)) return;
       for (const TempLimit& limit : kTempLimits)
         if (limit.celsius)
           Sample(n, c, Sensor(kTempName, c) + ",limit=\"" + limit.name + "\"",
                  Celsius(c.temp_limit[limit.selector]), o);
     }},
    {"telv_voltage_volts", "volts", "Voltage input reading in volts.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Volts(n, c, c.in, o);
     }},
    {"telv_voltage_min_volts", "volts", "Low limit of the voltage input in volts.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Volts(n, c, c.in_low, o);
     }},
    {"telv_voltage_max_volts", "volts", "High limit of the voltage input in volts.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Volts(n, c, c.in_high, o);
     }},
    {"telv_fan_rpm", "", "Fan speed in revolutions per minute; 0 when stopped.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Fans(c, [&](int fan, const std::string& sensor) {
         const FanSpeed speed = FanRpm(c.fan_count[fan], c.fan_divisor[fan]);
         // An unreadable count gives no sample rather than 0, so a stopped fan (0 RPM) and an
         // unreadable one stay distinguishable.
         if (speed.state != FanState::kUnreadable) Sample(n, c, sensor, speed.rpm, o);
       });
     }},
    {"telv_fan_min_rpm", "", "Lowest fan speed before the alarm, in revolutions per minute.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Fans(c, [&](int fan, const std::string& sensor) {
         const FanSpeed limit = FanRpm(c.fan_limit[fan], c.fan_divisor[fan]);
         if (limit.state != FanState::kUnreadable) Sample(n, c, sensor, limit.rpm, o);
       });
     }},
    {"telv_fan_divisor", "", "Fan clock divisor: 1, 2, 4 or 8.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Fans(c, [&](int fan, const std::string& sensor) {
         // Converts the divisor register code to the divisor itself.
         Sample(n, c, sensor, DivisorOf(c.fan_divisor[fan]), o);
       });
     }},
    {"telv_vid_code", "", "The VID inputs (register 0x47 bits 0-3, 0x49 bit 0) as one code.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms&, std::string* o) {
       Sample(n, c, "", c.vid, o);
     }},
    {"telv_alarm", "", "1 when the chip's status register flags the sensor.", false,
     [](const char* n, const ChipSnapshot& c, const Alarms& a, std::string* o) {
       // A single family holds the alarms of voltages, fans and temperature, told apart by the
       // sensor label. Each input is skipped under the same ignore rules as its reading family.
       for (int input = 0; input < kVoltageChannels; ++input)
         if ((c.ignored & VoltageBit(input)) == 0)
           Sample(n, c, Sensor(kVoltageInputs[input].name, c),
                  a.voltage[kVoltageInputs[input].channel] ? 1 : 0, o);
       Fans(c, [&](int fan, const std::string& sensor) {
         Sample(n, c, sensor, a.fan[fan] ? 1 : 0, o);
       });
       if (TempShown(c)) Sample(n, c, Sensor(kTempName, c), a.temperature ? 1 : 0, o);
     }},
};

// Always declares gauge: the counters on the page write their own headers. The UNIT line appears
// only in OpenMetrics and only for a family that names a unit.
void Header(const char* name, const char* unit, const char* help, bool openmetrics,
            std::string* out) {
  Appendf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
  if (openmetrics && unit[0] != '\0') Appendf(out, "# UNIT %s %s\n", name, unit);
}

// Seconds since each chip was last read whole, for the chips that have been.
void ReadingAges(const Snapshot& snapshot, int64_t now_ms, bool openmetrics, std::string* out) {
  std::string samples;
  // Milliseconds, always three decimals (whatever the locale): the page keeps its length from
  // one request to the next.
  for (const ChipSnapshot& chip : snapshot.chips) {
    // A sample_ms of zero or below means the chip was never read whole, so it gets no age.
    if (chip.sample_ms <= 0) continue;
    char age[32];
    // Clamped at 0 when now is before the sample's time. For example, now 10500 ms and sample 9000
    // ms give "1.500".
    const auto end =
        std::to_chars(age, age + sizeof age,
                      static_cast<double>(std::max<int64_t>(0, now_ms - chip.sample_ms)) / 1000,
                      std::chars_format::fixed, 3);
    Appendf(&samples, "telv_reading_age_seconds{chip=\"0x%02x\"} %.*s\n", chip.addr,
            static_cast<int>(end.ptr - age), age);
  }
  // Without any read chip, the family and its header are left out.
  if (samples.empty()) return;
  Header("telv_reading_age_seconds", "seconds",
         "Seconds since the chip's last complete reading (every register read).", openmetrics, out);
  *out += samples;
}

void ServerCounters(const ServerMetrics& server, bool openmetrics, std::string* out) {
  // With no reasons recorded, the family is left out.
  if (server.connections_refused.empty()) return;
  // OpenMetrics names a counter's family without the _total of its samples.
  Appendf(out,
          "# HELP %s Connections closed unserved (no room: table_full, peer_limit; an idle one "
          "closed to make room: evicted) and failed accepts (accept_error).\n# TYPE %s counter\n",
          openmetrics ? "telv_http_connections_refused" : "telv_http_connections_refused_total",
          openmetrics ? "telv_http_connections_refused" : "telv_http_connections_refused_total");
  // The sample lines keep _total in both formats; only the family name in the header differs.
  for (const auto& [reason, count] : server.connections_refused)
    Appendf(out, "telv_http_connections_refused_total{reason=\"%s\"} %llu\n", reason,
            static_cast<unsigned long long>(count));
}

}  // namespace

void RenderMetrics(const Snapshot& snapshot, bool openmetrics, std::string* out,
                   const ServerMetrics* server) {
  // telv_build_info comes first on the page and is written even when the snapshot has no chips.
  Header("telv_build_info", "", "The version of telvmon that serves these metrics; always 1.",
         openmetrics, out);
  *out += "telv_build_info{version=\"" + std::string(kVersion) + "\"} 1\n";
  for (const Family& family : kFamilies) {
    // A family without samples (every chip down) is left out altogether.
    std::string samples;
    // The status bytes are decoded again for each chip in each family.
    for (const ChipSnapshot& chip : snapshot.chips)
      if (family.failed_chips_too || chip.result == 0)
        family.samples(family.name, chip, DecodeAlarms(chip.status1, chip.status2), &samples);
    if (samples.empty()) continue;
    Header(family.name, family.unit, family.help, openmetrics, out);
    *out += samples;
  }
  // When served, ages are measured to the request's time, so they keep growing between readings;
  // otherwise they are measured to the snapshot's own time.
  ReadingAges(snapshot, server != nullptr ? server->now_ms : snapshot.time_ms, openmetrics, out);
  // Control metrics come after the reading ages and before the scrape duration.
  RenderControlMetrics(snapshot, openmetrics, out);
  Header("telv_scrape_duration_seconds", "seconds",
         "Time taken to read the chips for this snapshot.", openmetrics, out);
  *out += "telv_scrape_duration_seconds " + ShortestNumber(snapshot.read_seconds) + '\n';
  if (server != nullptr) ServerCounters(*server, openmetrics, out);
  // OpenMetrics requires # EOF as the last line, so nothing may be appended after it.
  if (openmetrics) *out += "# EOF\n";
}

}  // namespace telvmon
