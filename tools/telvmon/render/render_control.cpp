/*
 * Renders serve's fan-control readings (snapshot.control) and two serve-wide values, log_dropped
 * and guard_up, as Prometheus text, as lines of the text listing and as a JSON array, and reads
 * that array back. The metrics part walks a table of families: each family has a predicate that
 * decides whether a reading gives a sample and a function that gives the value. A family's HELP
 * and TYPE lines are written only when at least one reading produced a sample. ControlJson and
 * ControlFromJson mirror each other: a null "dac" or "target" stands for a DAC not yet written or
 * a target not available.
 */
#include "render/render_control.h"

#include <charconv>
#include <cstdlib>

#include "base/format.h"

namespace telvmon {
namespace {

using Json = nlohmann::ordered_json;

// One metric family: `has` decides whether a reading contributes a sample, and `value` turns the
// reading into the sample's number.
struct ControlFamily {
  const char* name;
  const char* type;
  const char* help;
  bool (*has)(const ControlReading&);
  double (*value)(const ControlReading&);
};

// The table's order is the order of the families in the output. For example, a reading with
// written false gives no telv_dac_value sample but still gives telv_control_failsafe and the
// entries counter.
constexpr ControlFamily kControlFamilies[] = {
    {"telv_dac_value", "gauge",
     "Value last written to the chip's DAC output (0-255) by the fan control.",
     [](const ControlReading& r) { return r.written; },
     [](const ControlReading& r) { return static_cast<double>(r.dac); }},
    {"telv_control_failsafe", "gauge",
     "1 while the fan control holds the DAC at its fail-safe value because of a doubt.",
     [](const ControlReading&) { return true; },
     [](const ControlReading& r) { return r.failsafe ? 1.0 : 0.0; }},
    {"telv_control_target", "gauge",
     "The curve's DAC value at the source temperature; absent while the temperature is in doubt.",
     [](const ControlReading& r) { return r.has_target; },
     [](const ControlReading& r) { return r.target; }},
    {"telv_control_failsafe_entries_total", "counter",
     "Times the fan control put the DAC at its fail-safe value since serve started.",
     [](const ControlReading&) { return true; },
     [](const ControlReading& r) { return static_cast<double>(r.failsafe_entries); }},
};

}  // namespace

void RenderControlMetrics(const Snapshot& snapshot, bool, std::string* out) {
  // A negative value means the snapshot does not carry this count, so the whole family is left
  // out.
  if (snapshot.log_dropped >= 0)
    Appendf(out,
            "# HELP telv_log_dropped_total Log lines serve dropped because its log's queue was "
            "full (a reader of the log that does not keep up).\n"
            "# TYPE telv_log_dropped_total counter\ntelv_log_dropped_total %lld\n",
            static_cast<long long>(snapshot.log_dropped));
  if (snapshot.guard_up >= 0)
    Appendf(out,
            "# HELP telv_control_guard_up 1 while the guard process that writes the fail-safe "
            "values if serve dies runs; 0 while it does not (the DACs are then held at their "
            "fail-safe values).\n# TYPE telv_control_guard_up gauge\ntelv_control_guard_up %d\n",
            snapshot.guard_up);
  // Samples are collected first so that a family with no samples, such as every family when serve
  // drives no DAC, gets no HELP or TYPE lines either.
  for (const ControlFamily& family : kControlFamilies) {
    std::string samples;
    for (const ControlReading& r : snapshot.control) {
      if (!family.has(r)) continue;
      // Gives, for example, telv_dac_value{chip="0x2d",source="0x2e"} 128.
      Appendf(&samples, "%s{chip=\"0x%02x\",source=\"0x%02x\"} ", family.name, r.chip, r.source);
      samples += ShortestNumber(family.value(r)) + '\n';
    }
    if (samples.empty()) continue;
    Appendf(out, "# HELP %s %s\n# TYPE %s %s\n", family.name, family.help, family.name,
            family.type);
    *out += samples;
  }
}

// One line per reading, for example "DAC 0x2d: 128  (curve 127.5 at the temperature of 0x2e)",
// with the fail-safe reason appended while failsafe is set.
void RenderControlText(const Snapshot& snapshot, std::string* out) {
  for (const ControlReading& r : snapshot.control) {
    Appendf(out, "DAC 0x%02x: ", r.chip);
    if (r.written)
      Appendf(out, "%u", r.dac);
    else
      *out += "not written";
    if (r.has_target)
      Appendf(out, "  (curve %.1f at the temperature of 0x%02x)", r.target, r.source);
    if (r.failsafe) Appendf(out, "  FAIL-SAFE: %s", r.reason.c_str());
    *out += "\n";
  }
  // The blank line that separates this block from what follows is written only when there is a
  // block.
  if (!snapshot.control.empty()) *out += "\n";
}

// Absent values become JSON null rather than missing keys, so ControlFromJson can tell them apart;
// "reason" is present only while failsafe is set.
Json ControlJson(const Snapshot& snapshot) {
  Json list = Json::array();
  for (const ControlReading& r : snapshot.control) {
    Json j;
    j["chip"] = Hex(r.chip);
    j["source"] = Hex(r.source);
    j["dac"] = r.written ? Json(r.dac) : Json();
    j["failsafe"] = r.failsafe;
    j["target"] = r.has_target ? Json(r.target) : Json();
    if (r.failsafe) j["reason"] = r.reason;
    j["failsafe_entries"] = r.failsafe_entries;
    list.push_back(j);
  }
  return list;
}

// The inverse of ControlJson. strtol in base 16 accepts the "0x" prefix that Hex writes. A missing
// required key throws through at(), and ParseJson catches it; "reason" and "failsafe_entries" fall
// back to empty and 0.
void ControlFromJson(const Json& list, Snapshot* snapshot) {
  for (const Json& j : list) {
    ControlReading r;
    r.chip =
        static_cast<uint8_t>(std::strtol(j.at("chip").get<std::string>().c_str(), nullptr, 16));
    r.source =
        static_cast<uint8_t>(std::strtol(j.at("source").get<std::string>().c_str(), nullptr, 16));
    r.written = !j.at("dac").is_null();
    if (r.written) r.dac = j.at("dac").get<uint8_t>();
    r.failsafe = j.at("failsafe").get<bool>();
    r.has_target = !j.at("target").is_null();
    if (r.has_target) r.target = j.at("target").get<double>();
    r.reason = j.value("reason", "");
    r.failsafe_entries = j.value("failsafe_entries", uint64_t{0});
    snapshot->control.push_back(r);
  }
}

}  // namespace telvmon
