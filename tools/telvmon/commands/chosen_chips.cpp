/*
 * Picks the chip addresses for a run in order of precedence: --chip, then the configuration, then
 * every address, which the session then filters.
 */
#include "commands/chosen_chips.h"

namespace telvmon {

std::vector<uint8_t> ChosenChips(const Options& options, const Config& config) {
  if (options.chip_count > 0) return {options.chips, options.chips + options.chip_count};
  if (!config.chips.empty()) return config.chips;
  // No chip named: all four addresses are tried.
  return {kFirstChip, kFirstChip + 1, kFirstChip + 2, kLastChip};
}

bool ChipsNamed(const Options& options, const Config& config) {
  return options.chip_count > 0 || !config.chips.empty();
}

}  // namespace telvmon
