/*
 * Turns the [control] table of the configuration into ControlSection values and checks them.
 * ParseControlTables walks the table: its `watchdog` key is read as seconds, and every other key
 * must be a chip address naming a table, which ParseSection fills through ParseSources and
 * ParseCurve after checking that no earlier section drives the same DAC. Parsing stops at the
 * first problem, with "path:line: ..." in `error`, and leaves `sections` partly filled.
 * CheckControlChips works on the finished sections and the file's `chips` list, so it runs after
 * ParseControlTables.
 */
#include "control/control_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/numbers.h"
#include "base/toml_where.h"
#include "chips/addresses.h"
#include "chips/units.h"

namespace telvmon {
namespace {

// Takes a TOML integer, or a finite floating-point value, as a double. NaN, infinities, strings
// and booleans are refused, so no curve point or hysteresis can be infinite.
bool Number(const toml::node& node, double* value) {
  if (const auto* i = node.as_integer()) {
    *value = static_cast<double>(i->get());
    return true;
  }
  if (const auto* f = node.as_floating_point(); f != nullptr && std::isfinite(f->get())) {
    *value = f->get();
    return true;
  }
  return false;
}

// A chip address as an integer (0x2c) or a string ("0x2c").
bool ChipAddress(const toml::node& node, uint8_t* addr) {
  // Both spellings go through the same range check before the narrowing cast, so a value outside
  // kFirstChip to kLastChip never becomes a byte.
  long value = 0;
  if (const auto* i = node.as_integer())
    value = static_cast<long>(i->get());
  else if (const auto* s = node.as_string(); s == nullptr || !ParseInteger(s->get(), &value))
    return false;
  if (value < kFirstChip || value > kLastChip) return false;
  *addr = static_cast<uint8_t>(value);
  return true;
}

// %g prints without trailing zeros: 750 becomes "750" and 40.5 becomes "40.5".
std::string Degrees(double celsius) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", celsius);
  return text;
}

// One chip address, or a list of them: "0x2c", 0x2c, ["0x2c", "0x2d"]. Each chip once.
bool ParseSources(const toml::node& node, const std::string& path, ControlSection* section,
                  std::string* error) {
  // Clearing drops the default source (the chip itself) that ParseControlTables put in, so a given
  // `source` replaces that default instead of adding to it.
  section->sources.clear();
  uint8_t addr = 0;
  if (const toml::array* list = node.as_array()) {
    for (const toml::node& item : *list) {
      if (!ChipAddress(item, &addr)) {
        *error = Where(path, item.source()) + "source: not a chip address 0x2c to 0x2f";
        return false;
      }
      // Only the new address is compared with those already accepted, so ["0x2c", "0x2c"] fails at
      // its second item.
      if (std::find(section->sources.begin(), section->sources.end(), addr) !=
          section->sources.end()) {
        *error = Where(path, item.source()) + "source: " + Hex(addr) + " is named twice";
        return false;
      }
      section->sources.push_back(addr);
    }
    // An empty list [] passes the loop with nothing in it and would leave the DAC without a
    // source.
    if (section->sources.empty()) {
      *error = Where(path, node.source()) +
               "source: name at least one chip, such as source = [\"0x2c\", \"0x2d\"]";
      return false;
    }
    return true;
  }
  // A single address, not a list: it becomes the only source.
  if (!ChipAddress(node, &addr)) {
    *error = Where(path, node.source()) + "source: not a chip address 0x2c to 0x2f";
    return false;
  }
  section->sources.push_back(addr);
  return true;
}

bool ParseCurve(const toml::node& node, const std::string& path, ControlSection* section,
                std::string* error) {
  const toml::array* points = node.as_array();
  if (points == nullptr) {
    *error = Where(path, node.source()) + "curve: expected points such as [[40, 64], [75, 255]]";
    return false;
  }
  for (const toml::node& item : *points) {
    const toml::array* pair = item.as_array();
    CurvePoint point;
    if (pair == nullptr || pair->size() != 2 || !Number(*pair->get(0), &point.celsius) ||
        !Number(*pair->get(1), &point.dac)) {
      *error = Where(path, item.source()) +
               "curve: each point is [degrees C, DAC value], such as [40, 64]";
      return false;
    }
    // The bounds are kLowestCelsius and kHighestCelsius and include both ends, so -55 and 125 are
    // accepted.
    if (point.celsius < kLowestCelsius || point.celsius > kHighestCelsius) {
      *error = Where(path, item.source()) + "curve: " + Degrees(point.celsius) +
               " degrees C is outside what the chip measures (-55 to 125)";
      return false;
    }
    if (point.dac < 0 || point.dac > 255) {
      *error = Where(path, item.source()) + "curve: DAC value outside 0 to 255";
      return false;
    }
    // Each point is compared only with the previous accepted point, and that is enough. [[40, 64],
    // [40, 80]] fails on the equal temperature, and [[40, 64], [60, 50]] fails on the falling DAC
    // value. Equal DAC values in a row are allowed.
    if (!section->curve.empty()) {
      const CurvePoint& before = section->curve.back();
      if (point.celsius <= before.celsius) {
        *error = Where(path, item.source()) +
                 "curve: the temperatures must rise strictly from point to point";
        return false;
      }
      if (point.dac < before.dac) {
        *error = Where(path, item.source()) +
                 "curve: the DAC value falls as the temperature rises; a hotter chip must never "
                 "get a slower fan";
        return false;
      }
    }
    section->curve.push_back(point);
  }
  // The count is checked after the loop, so both [] and [[40, 64]] fail here.
  if (section->curve.size() < 2) {
    *error = Where(path, node.source()) + "curve: at least two points are needed";
    return false;
  }
  return true;
}

bool ParseSection(const toml::table& table, const std::string& path, ControlSection* section,
                  std::string* error) {
  bool has_curve = false;
  // The keys are taken in table order. Each check uses only its own key, except the fail-safe
  // check after the loop, which needs the whole curve.
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    if (name == "source") {
      if (!ParseSources(node, path, section, error)) return false;
      // The line is recorded only when `source` is given. Otherwise the section's line, set by
      // ParseControlTables, stays.
      section->source_line = static_cast<int>(node.source().begin.line);
    } else if (name == "curve") {
      if (!ParseCurve(node, path, section, error)) return false;
      has_curve = true;
    } else if (name == "hysteresis") {
      // The bounds include both ends, and hysteresis may be a fraction such as 2.5.
      if (!Number(node, &section->hysteresis) || section->hysteresis < 0 ||
          section->hysteresis > 50) {
        *error = Where(path, node.source()) + "hysteresis: expected degrees C from 0 to 50";
        return false;
      }
    } else if (name == "max_step") {
      if (!Number(node, &section->max_step) || section->max_step < 1 || section->max_step > 180) {
        *error = Where(path, node.source()) + "max_step: expected degrees C from 1 to 180";
        return false;
      }
    } else if (name == "failsafe") {
      // Only an integer is taken, so failsafe = 255.0 is refused even though a curve's DAC values
      // may be floats.
      const auto* value = node.as_integer();
      if (value == nullptr || value->get() < 0 || value->get() > 255) {
        *error = Where(path, node.source()) + "failsafe: expected a DAC value 0 to 255";
        return false;
      }
      section->failsafe = static_cast<uint8_t>(value->get());
    } else {
      *error = Where(path, key.source()) + "unknown setting '" + name +
               "' (source, curve, hysteresis, max_step, failsafe)";
      return false;
    }
  }
  // Curve is the one required key. The others keep the ControlSection defaults.
  if (!has_curve) {
    *error = Where(path, table.source()) + "control." + Hex(section->chip) +
             ": a curve is needed, such as curve = [[40, 64], [75, 255]]";
    return false;
  }
  // Starting at 0 is harmless because every DAC value is at least 0. lround rounds half away from
  // zero. For example, a curve whose highest value is 200.5 rounds to 201, so failsafe = 200 is
  // refused. With the default failsafe of 255, any curve passes.
  double highest = 0;
  for (const CurvePoint& point : section->curve) highest = std::max(highest, point.dac);
  if (section->failsafe < std::lround(highest)) {
    // When `failsafe` is not in the table, the message points at the table itself.
    const toml::node* failsafe = table.get("failsafe");
    *error = Where(path, failsafe != nullptr ? failsafe->source() : table.source()) +
             "failsafe: " + std::to_string(section->failsafe) +
             " is below the curve's highest value " + std::to_string(std::lround(highest)) +
             "; on a doubt the fan must run at least as fast as the curve ever asks";
    return false;
  }
  return true;
}

}  // namespace

bool CheckControlChips(const std::vector<ControlSection>& sections,
                       const std::vector<uint8_t>& chips, const std::string& path,
                       std::string* error) {
  // An empty list serves every chip, so no section can fail here.
  if (chips.empty()) return true;  // all four
  const auto served = [&](uint8_t chip) {
    return std::find(chips.begin(), chips.end(), chip) != chips.end();
  };
  for (const ControlSection& section : sections) {
    // The DAC's chip is checked before its sources. A source error points at `source_line`, which
    // is the section's own line when `source` is not given.
    if (!served(section.chip)) {
      *error = path + ":" + std::to_string(section.line) + ": control." + Hex(section.chip) +
               ": chip " + Hex(section.chip) +
               " is not in `chips`, so serve would not drive its DAC";
      return false;
    }
    for (const uint8_t source : section.sources) {
      if (served(source)) continue;
      *error = path + ":" + std::to_string(section.source_line) + ": source: chip " +
               Hex(source) + " is not in `chips`: serve would not read it, and the DAC of " +
               Hex(section.chip) + " would stay at its fail-safe value";
      return false;
    }
  }
  return true;
}

bool ParseControlTables(const toml::node& node, const std::string& path,
                        std::vector<ControlSection>* sections, uint32_t* watchdog_s,
                        std::string* error) {
  const toml::table* tables = node.as_table();
  if (tables == nullptr) {
    *error = Where(path, node.source()) + "control: expected tables such as [control.0x2c]";
    return false;
  }
  for (auto&& [key, table] : *tables) {
    // Watchdog is the one key of [control] that is not a chip. A float, a string or a value
    // outside 2 to 30 (kMinWatchdogS to kMaxWatchdogS) is refused.
    if (key.str() == "watchdog") {
      const auto* seconds = table.as_integer();
      if (seconds == nullptr || seconds->get() < kMinWatchdogS || seconds->get() > kMaxWatchdogS) {
        *error = Where(path, table.source()) + "watchdog: expected seconds from " +
                 std::to_string(kMinWatchdogS) + " to " + std::to_string(kMaxWatchdogS);
        return false;
      }
      *watchdog_s = static_cast<uint32_t>(seconds->get());
      continue;
    }
    long addr = 0;
    // This also refuses a chip key that holds a plain value, such as control.0x2c = 5, because
    // only a table can become a section.
    if (!ParseInteger(std::string(key.str()), &addr) || addr < kFirstChip || addr > kLastChip ||
        !table.is_table()) {
      *error = Where(path, key.source()) + "control." + std::string(key.str()) +
               ": expected a table for a chip address 0x2c to 0x2f, or watchdog = seconds";
      return false;
    }
    ControlSection section;
    section.chip = static_cast<uint8_t>(addr);
    // The default source is the chip whose DAC is driven. ParseSources replaces it when `source`
    // is present.
    section.sources = {section.chip};
    section.line = static_cast<int>(key.source().begin.line);
    section.source_line = section.line;
    // TOML refuses the same key twice, but two different keys that ParseInteger reads as the same
    // address would both get here. This check catches that case.
    for (const ControlSection& other : *sections) {
      if (other.chip == section.chip) {
        *error = Where(path, key.source()) + "control." + std::string(key.str()) + ": the DAC of " +
                 Hex(section.chip) + " is already controlled by the section at line " +
                 std::to_string(other.line) + "; one DAC has one curve";
        return false;
      }
    }
    // Casting with as_table() cannot give null here, because is_table() was checked above.
    if (!ParseSection(*table.as_table(), path, &section, error)) return false;
    sections->push_back(std::move(section));
  }
  // The sort runs once, after every section has been parsed, so the section at `other.line` in
  // duplicate messages is always reported in file order.
  std::sort(sections->begin(), sections->end(),
            [](const ControlSection& a, const ControlSection& b) { return a.chip < b.chip; });
  return true;
}

}  // namespace telvmon
