/*
 * Maps each kind of SetRequest onto one library setter, and names it for messages.
 * ApplyChipSettings runs WriteSetting over a chip's settings in their stored order and stops at
 * the first code that is not TELV_OK, so the settings after it are not written. Only a fan minimum
 * needs a read first, because its count depends on the divisor now on the chip.
 */
#include "chips/write_setting.h"

#include "base/format.h"
#include "base/result_text.h"
#include "chips/sensors.h"
#include "chips/units.h"
#include "telv.h"

namespace telvmon {

using What = SetRequest::What;

std::string DescribeSetting(const SetRequest& request) {
  std::string text;
  switch (request.what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      const VoltageInput& input = VoltageInputOf(request.index);
      Appendf(&text, "%s (%s) %s", input.name, input.label,
              request.what == What::kVoltMin ? "min" : "max");
      break;
    }
    case What::kTempLimit:
      Appendf(&text, "%s %s", kTempName, TempLimitOf(request.index).name);
      break;
    case What::kFanMin:
      Appendf(&text, "%s min", FanInputOf(request.index).name);
      break;
    case What::kFanDivisor:
      Appendf(&text, "%s divisor", FanInputOf(request.index).name);
      break;
    case What::kDac:
      text = "DAC output";
      break;
  }
  // A what value outside the enum leaves the text empty.
  return text;
}

uint32_t WriteSetting(uint8_t addr, const SetRequest& request, std::string* problem) {
  switch (request.what) {
    case What::kVoltMin:
      return TelvVoltLimitSet(addr, request.index, 0, request.raw);
    case What::kVoltMax:
      return TelvVoltLimitSet(addr, request.index, 1, request.raw);
    case What::kTempLimit:
      return TelvTempLimitSet(addr, request.index, request.raw);
    case What::kFanDivisor:
      return TelvFanDivisorSet(addr, request.index, request.raw);
    case What::kDac:
      return TelvDacSet(addr, request.raw);
    case What::kFanMin: {
      uint8_t divisor = 0;
      // The divisor code is read at each write, so a fan-div setting applied earlier in the same
      // run is already in force here.
      if (uint32_t rc = TelvFanDivisorGet(addr, request.index, &divisor); rc != TELV_OK) return rc;
      uint8_t count = 0;
      // At code 1 (divisor 2), 3000 RPM gives count 225; 2000 RPM at code 0 gives 675, above 254,
      // so nothing is written.
      if (!CountFromRpm(request.rpm, divisor, &count)) {
        Appendf(problem,
                "%u RPM cannot be set at divisor %u (%u to %u RPM); change the divisor with "
                "'set fan-div' first",
                request.rpm, DivisorOf(divisor), MinRpm(divisor), MaxRpm(divisor));
        return TELV_ERROR_INVALID_PARAMETER;
      }
      return TelvFanLimitSet(addr, request.index, count);
    }
  }
  // Reached only for a what value that the switch does not name.
  return TELV_ERROR_INVALID_PARAMETER;
}

uint32_t ApplyChipSettings(uint8_t addr, const ChipSettings& settings, std::string* problem) {
  for (const SetRequest& request : settings) {
    std::string why;
    const uint32_t rc = WriteSetting(addr, request, &why);
    if (rc == TELV_OK) continue;
    *problem = "configuration " + ConfigKey(request) + " = " + ConfigValue(request) + ": " +
               (why.empty() ? ResultWords(rc) : why);
    return rc;
  }
  return TELV_OK;
}

}  // namespace telvmon
