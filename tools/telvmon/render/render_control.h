// serve's fan control in each format: the DAC value last written, whether it fails safe, and the
// curve's value. The renderers of the chips call these after their own part.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "chips/snapshot.h"

namespace telvmon {

// telv_dac_value, telv_control_failsafe and telv_control_target, each labelled with the chip
// whose DAC is driven; nothing when serve drives no DAC.
void RenderControlMetrics(const Snapshot& snapshot, bool openmetrics, std::string* out);
// One line per driven DAC for the text listing.
void RenderControlText(const Snapshot& snapshot, std::string* out);
// The "control" array of the JSON object, and back.
nlohmann::ordered_json ControlJson(const Snapshot& snapshot);
void ControlFromJson(const nlohmann::ordered_json& list, Snapshot* snapshot);

}  // namespace telvmon
