/*
 * Plans one setting of `telvmon set` against an initialised chip and, once it is written, reports
 * what the chip holds. PlanSetting reads the chip's current limits and divisors, and the
 * configuration file, to decide which extra writes a setting needs and whether it can be held at
 * all. HeldText reads the same register back and formats it in units and as a raw byte for the
 * report. Both call the library's getters directly and pass on a getter's failing result code.
 */
#include "chips/setting_plan.h"

#include "base/degrees.h"
#include "base/format.h"
#include "chips/sensors.h"
#include "chips/units.h"
#include "chips/write_setting.h"
#include "telv.h"

namespace telvmon {
namespace {

using What = SetRequest::What;

// The chip's registers behind each setting, for the report (the kernel's in<k>_max is 0x2B + 2k,
// in<k>_min 0x2C + 2k; fan minimums 0x3B, 0x3C; divisors in 0x47; the DAC 0x19).
uint8_t VoltLimitRegister(uint8_t channel, bool max) {
  // The register follows the kernel's order, not the library's channel: channel 0 is in1, so its
  // max is 0x2B + 2 = 0x2D. A channel that no input has gives 0.
  for (int input = 0; input < kVoltageChannels; ++input)
    if (kVoltageInputs[input].channel == channel)
      return static_cast<uint8_t>((max ? 0x2B : 0x2C) + 2 * input);
  return 0;
}
constexpr uint8_t kFanLimitRegister = 0x3B;
constexpr uint8_t kDivisorRegister = 0x47;
constexpr uint8_t kDacRegister = 0x19;

// The first setting in the file for this kind and index, or null when the file has none.
const SetRequest* FileValue(const ChipSettings& file, What what, uint8_t index) {
  for (const SetRequest& setting : file)
    if (setting.what == what && setting.index == index) return &setting;
  return nullptr;
}

// The minimum a divisor change writes again, holding the same RPM in both `rpm` and `value`.
SetRequest FanMin(uint8_t fan, uint32_t rpm) {
  SetRequest min;
  min.what = What::kFanMin;
  min.index = fan;
  min.rpm = rpm;
  min.value = rpm;
  min.shown = std::to_string(rpm);
  return min;
}

SetRequest FanDivisor(uint8_t fan, uint8_t code) {
  SetRequest div;
  div.what = What::kFanDivisor;
  div.index = fan;
  div.raw = code;
  div.value = DivisorOf(code);
  div.shown = std::to_string(DivisorOf(code));
  return div;
}

}  // namespace

// The request itself always comes first in both lists; the cases below may put a divisor before it
// or a minimum after it.
uint32_t PlanSetting(uint8_t addr, const SetRequest& request, const ChipSettings& file,
                     SetPlan* plan, std::string* problem) {
  *plan = SetPlan{};
  plan->writes.push_back(request);
  plan->saves.push_back(request);
  switch (request.what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      const bool max = request.what == What::kVoltMax;
      uint8_t other = 0;
      // Selector 1 is the max and 0 the min, so this reads the limit on the opposite side of the
      // one being set.
      if (const uint32_t rc = TelvVoltLimitGet(addr, request.index, max ? 0 : 1, &other);
          rc != TELV_OK)
        return rc;
      const uint8_t min = max ? other : request.raw;
      const uint8_t high = max ? request.raw : other;
      // Strict: a max of 0x80 over a min of 0x80 is refused, as is any crossing.
      if (min < high) return TELV_OK;
      SetRequest shown = request;
      shown.what = max ? What::kVoltMin : What::kVoltMax;
      const VoltageInput& input = VoltageInputOf(request.index);
      Appendf(problem, "%s (%s) %s %s V would not be %s its %s %.3f V; set the %s first",
              input.name, input.label, max ? "max" : "min", request.shown.c_str(),
              max ? "above" : "below", max ? "min" : "max", RoundedVolts(request.index, other),
              max ? "min" : "max");
      return TELV_ERROR_INVALID_PARAMETER;
    }
    case What::kFanMin: {
      uint8_t code = 0;
      if (const uint32_t rc = TelvFanDivisorGet(addr, request.index, &code); rc != TELV_OK)
        return rc;
      uint8_t count = 0;
      // The fan's current divisor counts the speed, so the plan needs no second write.
      if (CountFromRpm(request.rpm, code, &count)) return TELV_OK;
      // The smallest divisor that counts the speed keeps the finest resolution.
      for (uint8_t wider = 0; wider < 4; ++wider) {
        if (!CountFromRpm(request.rpm, wider, &count)) continue;
        plan->writes.insert(plan->writes.begin(), FanDivisor(request.index, wider));
        plan->saves.insert(plan->saves.begin(), FanDivisor(request.index, wider));
        Appendf(&plan->note, "%s divisor %u cannot count %u RPM (%u to %u RPM): divisor %u",
                FanInputOf(request.index).name, DivisorOf(code), request.rpm, MinRpm(code),
                MaxRpm(code), DivisorOf(wider));
        return TELV_OK;
      }
      // No divisor counts it: the range given runs from the lowest speed of the widest divisor to
      // the highest of the narrowest.
      Appendf(problem, "%u RPM cannot be counted at any divisor (%u to %u RPM)", request.rpm,
              MinRpm(3), MaxRpm(0));
      return TELV_ERROR_INVALID_PARAMETER;
    }
    case What::kFanDivisor: {
      // The minimum in RPM stays what the file says, else what the chip counts now.
      uint32_t rpm = 0;
      // The file's RPM wins over the chip's, so a minimum the user set is kept exactly.
      if (const SetRequest* min = FileValue(file, What::kFanMin, request.index)) {
        rpm = min->rpm;
      } else {
        uint8_t code = 0;
        uint8_t limit = 0;
        if (const uint32_t rc = TelvFanDivisorGet(addr, request.index, &code); rc != TELV_OK)
          return rc;
        if (const uint32_t rc = TelvFanLimitGet(addr, request.index, &limit); rc != TELV_OK)
          return rc;
        const FanSpeed speed = FanRpm(limit, code);
        // A limit that does not read as a running fan leaves rpm at 0, so no minimum is carried
        // over.
        if (speed.state == FanState::kRunning) rpm = speed.rpm;
      }
      if (rpm == 0) return TELV_OK;  // no minimum set: nothing to keep
      uint8_t count = 0;
      if (!CountFromRpm(rpm, request.raw, &count)) {
        Appendf(problem,
                "%s min %u RPM cannot be counted at divisor %u (%u to %u RPM); set fan-min "
                "first",
                FanInputOf(request.index).name, rpm, DivisorOf(request.raw), MinRpm(request.raw),
                MaxRpm(request.raw));
        return TELV_ERROR_INVALID_PARAMETER;
      }
      // Written after the divisor so its count is taken at the new divisor; it is not saved, since
      // its RPM is unchanged.
      plan->writes.push_back(FanMin(request.index, rpm));
      return TELV_OK;
    }
    // These depend on nothing else the chip holds and need no reads.
    case What::kTempLimit:
    case What::kDac:
      return TELV_OK;
  }
  return TELV_OK;
}

// Appends the held value to the setting's description; on a failed read the text is still built
// from whatever byte was left.
std::string HeldText(uint8_t addr, const SetRequest& written, uint32_t* rc) {
  std::string text = DescribeSetting(written);
  uint8_t byte = 0;
  switch (written.what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      const bool max = written.what == What::kVoltMax;
      *rc = TelvVoltLimitGet(addr, written.index, max ? 1 : 0, &byte);
      Appendf(&text, " = %.3f V [0x%02x: 0x%02x]", RoundedVolts(written.index, byte),
              VoltLimitRegister(written.index, max), byte);
      break;
    }
    case What::kTempLimit: {
      const TempLimit& limit = TempLimitOf(written.index);
      *rc = TelvTempLimitGet(addr, written.index, &byte);
      if (limit.celsius)
        Appendf(&text, " = %+.1f%s [0x%02x: 0x%02x]", static_cast<double>(Celsius(byte)),
                CelsiusUnit(), limit.reg, byte);
      else
        Appendf(&text, " = %u [0x%02x bits 0-2: %u]", byte, limit.reg, byte);
      break;
    }
    case What::kFanMin: {
      uint8_t code = 0;
      *rc = TelvFanLimitGet(addr, written.index, &byte);
      // The divisor is read only when the limit read succeeded, so `rc` is the first failure; the
      // RPM needs both bytes.
      if (*rc == TELV_OK) *rc = TelvFanDivisorGet(addr, written.index, &code);
      Appendf(&text, " = %u RPM at divisor %u [0x%02x: 0x%02x]", FanRpm(byte, code).rpm,
              DivisorOf(code), kFanLimitRegister + written.index, byte);
      break;
    }
    case What::kFanDivisor:
      *rc = TelvFanDivisorGet(addr, written.index, &byte);
      // Each fan owns two bits of 0x47 starting at bit 4: fan index 1 gives bits 6-7.
      Appendf(&text, " = %u [0x%02x bits %d-%d: %u]", DivisorOf(byte), kDivisorRegister,
              4 + 2 * written.index, 5 + 2 * written.index, byte);
      break;
    case What::kDac:
      // The library has no getter for the DAC: what was written is what it holds.
      *rc = TELV_OK;
      Appendf(&text, " = %u [0x%02x: 0x%02x]", written.raw, kDacRegister, written.raw);
      break;
  }
  return text;
}

}  // namespace telvmon
