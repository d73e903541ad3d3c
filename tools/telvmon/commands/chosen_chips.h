// The chips a command uses: --chip, else the configuration's list, else all four.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "config/config.h"

namespace telvmon {

std::vector<uint8_t> ChosenChips(const Options& options, const Config& config);

}  // namespace telvmon
