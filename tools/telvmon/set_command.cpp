/*
 * Applies one setting to each chip in the options: the chip is initialised, written through Apply,
 * reported on, then released. Describe names the setting once for every message. Apply chooses the
 * library setter by the request's kind, and for a fan minimum it first reads the fan's current
 * divisor to turn RPM into a count. A device error at initialisation ends the run at once; other
 * failures move on to the next chip.
 */
#include "set_command.h"

#include "diagnose.h"
#include "monitor.h"
#include "result_text.h"
#include "telv.h"
#include "units.h"

namespace telvmon {
namespace {

using What = SetRequest::What;

// What a setting is called in the report.
void Describe(const SetRequest& request, char* text, size_t size) {
  switch (request.what) {
    case What::kVoltMin: std::snprintf(text, size, "in%u min", request.index); break;
    case What::kVoltMax: std::snprintf(text, size, "in%u max", request.index); break;
    case What::kTempLimit: std::snprintf(text, size, "temperature limit %u", request.index); break;
    case What::kFanMin: std::snprintf(text, size, "fan%u min", request.index); break;
    case What::kFanDivisor: std::snprintf(text, size, "fan%u divisor", request.index); break;
    case What::kDac: std::snprintf(text, size, "DAC output"); break;
  }
}

// Performs the write on one initialised chip. Returns the library's result code, or
// TELV_ERROR_INVALID_PARAMETER with a message when a fan speed does not fit the divisor.
uint32_t Apply(uint8_t addr, const SetRequest& request, bool* unfit, FILE* err) {
  switch (request.what) {
    case What::kVoltMin: return TelvVoltLimitSet(addr, request.index, 0, request.raw);
    case What::kVoltMax: return TelvVoltLimitSet(addr, request.index, 1, request.raw);
    case What::kTempLimit: return TelvTempLimitSet(addr, request.index, request.raw);
    case What::kFanDivisor: return TelvFanDivisorSet(addr, request.index, request.raw);
    case What::kDac: return TelvDacSet(addr, request.raw);
    case What::kFanMin: {
      uint8_t divisor = 0;
      // A failed divisor read returns its code with unfit still false, so RunSet reports it as a
      // failed write.
      if (uint32_t rc = TelvFanDivisorGet(addr, request.index, &divisor); rc != TELV_OK) return rc;
      uint8_t count = 0;
      // False when the speed lies outside the range the divisor allows; the message prints that
      // range, and nothing is written.
      if (!CountFromRpm(request.rpm, divisor, &count)) {
        std::fprintf(err,
                     "telvmon: 0x%02x: %u RPM cannot be set at divisor %u (%u to %u RPM); "
                     "change the divisor with 'set fan-div' first\n",
                     addr, request.rpm, DivisorOf(divisor), MinRpm(divisor), MaxRpm(divisor));
        *unfit = true;
        return TELV_ERROR_INVALID_PARAMETER;
      }
      return TelvFanLimitSet(addr, request.index, count);
    }
  }
  // Reached only for a kind outside the cases above.
  return TELV_ERROR_INVALID_PARAMETER;
}

}  // namespace

int RunSet(const Options& options, FILE* out, FILE* err) {
  // snprintf in Describe truncates to this size rather than overrunning it.
  char what[40];
  Describe(options.set_request, what, sizeof what);
  int status = 0;
  for (int c = 0; c < options.chip_count; ++c) {
    const uint8_t addr = options.chips[c];
    const uint32_t init = TelvInit(addr);
    if (init != TELV_OK) {
      // Returning here skips the remaining chips; the earlier ones were already released.
      if (IsDeviceError(init)) {
        DeviceErrorLine(init, options.simulate, err);
        return 1;
      }
      std::fprintf(err, "telvmon: 0x%02x: cannot initialise the chip: %s (%u)\n", addr,
                   ResultText(init), init);
      if (!options.simulate) ExplainChipRefusals(&addr, 1, err);
      status = 1;
      continue;
    }
    bool unfit = false;
    const uint32_t rc = Apply(addr, options.set_request, &unfit, err);
    // Tested before rc because rc is also INVALID_PARAMETER here and Apply has already printed its
    // own message.
    if (unfit) {
      status = 2;
    } else if (rc == TELV_OK) {
      std::fprintf(out, "0x%02x: %s set to %s: %s\n", addr, what,
                   options.set_request.shown.c_str(), ResultText(rc));
    } else {
      std::fprintf(err, "telvmon: 0x%02x: setting %s to %s failed: %s (%u)\n", addr, what,
                   options.set_request.shown.c_str(), ResultText(rc), rc);
      // A status of 2 from an earlier unfit speed is kept.
      status = status == 0 ? 1 : status;
    }
    // A failed DAC write has released the chip already.
    if (!(options.set_request.what == What::kDac && rc != TELV_OK)) TelvDeInit(addr);
  }
  return status;
}

}  // namespace telvmon
