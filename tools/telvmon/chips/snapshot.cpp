#include "chips/snapshot.h"

#include <chrono>
#include <cstdio>

#include "telv.h"

namespace telvmon {
namespace {

// Records the first failure; later calls are skipped once one has failed.
bool Ok(ChipSnapshot* chip, uint32_t result, const char* call) {
  if (chip->result != TELV_OK) return false;
  if (result == TELV_OK) return true;
  chip->result = result;
  chip->failed_call = call;
  return false;
}

}  // namespace

ChipSnapshot ReadChip(uint8_t addr) {
  ChipSnapshot chip;
  chip.addr = addr;
  for (uint32_t ch = 0; ch < kVoltageChannels; ++ch) {
    Ok(&chip, TelvVoltGet(addr, ch, &chip.in[ch]), "TelvVoltGet");
    Ok(&chip, TelvVoltLimitGet(addr, ch, 0, &chip.in_low[ch]), "TelvVoltLimitGet");
    Ok(&chip, TelvVoltLimitGet(addr, ch, 1, &chip.in_high[ch]), "TelvVoltLimitGet");
  }
  Ok(&chip, TelvTempGet(addr, &chip.temp), "TelvTempGet");
  for (uint32_t sel = 0; sel < 3; ++sel)
    Ok(&chip, TelvTempLimitGet(addr, sel, &chip.temp_limit[sel]), "TelvTempLimitGet");
  for (uint32_t fan = 0; fan < kFans; ++fan) {
    Ok(&chip, TelvFanCountGet(addr, fan, &chip.fan_count[fan]), "TelvFanCountGet");
    Ok(&chip, TelvFanLimitGet(addr, fan, &chip.fan_limit[fan]), "TelvFanLimitGet");
    Ok(&chip, TelvFanDivisorGet(addr, fan, &chip.fan_divisor[fan]), "TelvFanDivisorGet");
  }
  Ok(&chip, TelvVidGet(addr, &chip.vid), "TelvVidGet");
  Ok(&chip, TelvStatusGet(addr, &chip.status1, &chip.status2), "TelvStatusGet");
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
  std::snprintf(addr, sizeof addr, "%02x", chip.addr);
  return (chip.type.empty() ? std::string("lm81") : chip.type) + "-" +
         (bus.empty() ? std::string("bus") : bus) + "-" + addr;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace telvmon
