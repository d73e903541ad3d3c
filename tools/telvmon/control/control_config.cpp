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
  long value = 0;
  if (const auto* i = node.as_integer())
    value = static_cast<long>(i->get());
  else if (const auto* s = node.as_string(); s == nullptr || !ParseInteger(s->get(), &value))
    return false;
  if (value < kFirstChip || value > kLastChip) return false;
  *addr = static_cast<uint8_t>(value);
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
    if (point.dac < 0 || point.dac > 255) {
      *error = Where(path, item.source()) + "curve: DAC value outside 0 to 255";
      return false;
    }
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
  if (section->curve.size() < 2) {
    *error = Where(path, node.source()) + "curve: at least two points are needed";
    return false;
  }
  return true;
}

bool ParseSection(const toml::table& table, const std::string& path, ControlSection* section,
                  std::string* error) {
  bool has_curve = false;
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    if (name == "source") {
      if (!ChipAddress(node, &section->source)) {
        *error = Where(path, node.source()) + "source: not a chip address 0x2c to 0x2f";
        return false;
      }
    } else if (name == "curve") {
      if (!ParseCurve(node, path, section, error)) return false;
      has_curve = true;
    } else if (name == "hysteresis") {
      if (!Number(node, &section->hysteresis) || section->hysteresis < 0 ||
          section->hysteresis > 50) {
        *error = Where(path, node.source()) + "hysteresis: expected degrees C from 0 to 50";
        return false;
      }
    } else if (name == "failsafe") {
      const auto* value = node.as_integer();
      if (value == nullptr || value->get() < 0 || value->get() > 255) {
        *error = Where(path, node.source()) + "failsafe: expected a DAC value 0 to 255";
        return false;
      }
      section->failsafe = static_cast<uint8_t>(value->get());
    } else {
      *error = Where(path, key.source()) + "unknown setting '" + name +
               "' (source, curve, hysteresis, failsafe)";
      return false;
    }
  }
  if (!has_curve) {
    *error = Where(path, table.source()) + "control." + Hex(section->chip) +
             ": a curve is needed, such as curve = [[40, 64], [75, 255]]";
    return false;
  }
  double highest = 0;
  for (const CurvePoint& point : section->curve) highest = std::max(highest, point.dac);
  if (section->failsafe < std::lround(highest)) {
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

bool ParseControlTables(const toml::node& node, const std::string& path,
                        std::vector<ControlSection>* sections, std::string* error) {
  const toml::table* tables = node.as_table();
  if (tables == nullptr) {
    *error = Where(path, node.source()) + "control: expected tables such as [control.0x2c]";
    return false;
  }
  for (auto&& [key, table] : *tables) {
    long addr = 0;
    if (!ParseInteger(std::string(key.str()), &addr) || addr < kFirstChip || addr > kLastChip ||
        !table.is_table()) {
      *error = Where(path, key.source()) + "control." + std::string(key.str()) +
               ": expected a table for a chip address 0x2c to 0x2f";
      return false;
    }
    ControlSection section;
    section.chip = static_cast<uint8_t>(addr);
    section.source = section.chip;
    section.line = static_cast<int>(key.source().begin.line);
    for (const ControlSection& other : *sections) {
      if (other.chip == section.chip) {
        *error = Where(path, key.source()) + "control." + std::string(key.str()) + ": the DAC of " +
                 Hex(section.chip) + " is already controlled by the section at line " +
                 std::to_string(other.line) + "; one DAC has one curve";
        return false;
      }
    }
    if (!ParseSection(*table.as_table(), path, &section, error)) return false;
    sections->push_back(std::move(section));
  }
  std::sort(sections->begin(), sections->end(),
            [](const ControlSection& a, const ControlSection& b) { return a.chip < b.chip; });
  return true;
}

}  // namespace telvmon
