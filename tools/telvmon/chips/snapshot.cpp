/*
 * Fills a ChipSnapshot for one chip through the library's getters. ReadChip reads the status, then
 * the limits, then the readings, and passes every result code through Ok. Ok keeps the first
 * failure in the snapshot's result and failed_call, and after that makes every check false.
 * FailedChip builds the same record for a chip whose TelvInit failed, ChipName gives the name in
 * the form `sensors` prints, and NowMs gives wall-clock milliseconds.
 */
#include "chips/snapshot.h"

#include <chrono>
#include <cstdio>

#include "telv.h"

namespace telvmon {
namespace {

// Records the first failure. The caller stops at the first false, so that a chip that does not
// answer costs one failed transfer, not one for every register.
bool Ok(ChipSnapshot* chip, uint32_t result, const char* call) {
  // Once a failure is recorded, every later call reports false, so the export named stays the
  // first one that failed even if later calls succeed.
  if (chip->result != TELV_OK) return false;
  if (result == TELV_OK) return true;
  chip->result = result;
  chip->failed_call = call;
  return false;
}

}  // namespace

uint32_t ReadDivisorRegister(uint8_t addr, uint8_t* byte) {
  constexpr uint32_t kWholeRegister = 2;  // not a fan: the register byte as read
  const uint32_t rc = TelvFanDivisorGet(addr, kWholeRegister, byte);
  // The getter reads the byte and only then refuses selector 2, so that refusal means the read
  // worked and counts as success; any other code is a real failure.
  return rc == TELV_ERROR_INVALID_PARAMETER ? TELV_OK : rc;
}

bool ReadLimits(uint8_t addr, ChipSnapshot* chip) {
  for (uint32_t ch = 0; ch < kVoltageChannels; ++ch) {
    if (!Ok(chip, TelvVoltLimitGet(addr, ch, 0, &chip->in_low[ch]), "TelvVoltLimitGet") ||
        !Ok(chip, TelvVoltLimitGet(addr, ch, 1, &chip->in_high[ch]), "TelvVoltLimitGet"))
      return false;
  }
  for (uint32_t sel = 0; sel < 3; ++sel)
    if (!Ok(chip, TelvTempLimitGet(addr, sel, &chip->temp_limit[sel]), "TelvTempLimitGet"))
      return false;
  for (uint32_t fan = 0; fan < kFans; ++fan)
    if (!Ok(chip, TelvFanLimitGet(addr, fan, &chip->fan_limit[fan]), "TelvFanLimitGet"))
      return false;
  uint8_t divisors = 0;
  if (!Ok(chip, ReadDivisorRegister(addr, &divisors), "TelvFanDivisorGet")) return false;
  // Fan 0's code sits in bits 4-5 and fan 1's in bits 6-7: a byte 0xB0 gives codes 3 and 2.
  chip->fan_divisor[0] = static_cast<uint8_t>(divisors >> 4 & 0x03);
  chip->fan_divisor[1] = static_cast<uint8_t>(divisors >> 6 & 0x03);
  return Ok(chip, TelvVidGet(addr, &chip->vid), "TelvVidGet");
}

bool ReadStatus(uint8_t addr, ChipSnapshot* chip) {
  return Ok(chip, TelvStatusGet(addr, &chip->status1, &chip->status2), "TelvStatusGet");
}

bool ReadMeasurements(uint8_t addr, ChipSnapshot* chip) {
  for (uint32_t ch = 0; ch < kVoltageChannels; ++ch)
    if (!Ok(chip, TelvVoltGet(addr, ch, &chip->in[ch]), "TelvVoltGet")) return false;
  if (!Ok(chip, TelvTempGet(addr, &chip->temp), "TelvTempGet")) return false;
  for (uint32_t fan = 0; fan < kFans; ++fan)
    if (!Ok(chip, TelvFanCountGet(addr, fan, &chip->fan_count[fan]), "TelvFanCountGet"))
      return false;
  return true;
}

ChipSnapshot ReadChip(uint8_t addr) {
  ChipSnapshot chip;
  chip.addr = addr;
  // Limits are read only when the status read worked, and readings only when both did; ReadChip
  // itself sets neither measured nor sample_ms.
  if (ReadStatus(addr, &chip) && ReadLimits(addr, &chip)) ReadMeasurements(addr, &chip);
  return chip;
}

ChipSnapshot FailedChip(uint8_t addr, uint32_t result) {
  ChipSnapshot chip;
  chip.addr = addr;
  chip.result = result;
  chip.failed_call = "TelvInit";
  return chip;
}

std::string ChipName(const ChipSnapshot& chip, const std::string& bus) {
  char addr[8];
  (void)std::snprintf(addr, sizeof addr, "%02x", chip.addr);
  // A chip with no type is named lm81, and an empty bus becomes "bus": address 0x2c on i2c-0 gives
  // lm81-i2c-0-2c.
  return (chip.type.empty() ? std::string("lm81") : chip.type) + "-" +
         (bus.empty() ? std::string("bus") : bus) + "-" + addr;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace telvmon
