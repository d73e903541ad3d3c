// The chips a command uses: --chip, else the configuration's list, else all four addresses (of
// which a session keeps those where a chip answers).
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "config/config.h"

namespace telvmon {

std::vector<uint8_t> ChosenChips(const Options& options, const Config& config);
// True when --chip or the configuration names the chips: then each named chip that does not
// answer is an error. Otherwise a run uses the chips that are there.
bool ChipsNamed(const Options& options, const Config& config);

}  // namespace telvmon
