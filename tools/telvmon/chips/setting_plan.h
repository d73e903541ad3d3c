// What `telvmon set` does to one chip, worked out before anything is written: the writes a
// setting needs (a fan's divisor with its minimum), checked as a whole against what the chip
// and the configuration file hold, and afterwards what the chip holds, in units and bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/settings.h"

namespace telvmon {

struct SetPlan {
  std::vector<SetRequest> writes;  // in the order they are made
  std::vector<SetRequest> saves;   // what the configuration file keeps afterwards
  std::string note;                // a consequence the user did not ask for, said once
};

// Reads what the setting depends on from the initialised chip `addr` and plans it:
// - a voltage limit must stay on its side of the other (min below max);
// - a fan minimum that the fan's divisor cannot count takes the smallest divisor that can, as
//   the kernel's driver does, and the divisor is saved too;
// - a new fan divisor keeps the fan's minimum in RPM (the file's, else the chip's), which must
//   be countable at the new divisor.
// Returns 0, the result code of a failed read, or 87 with `problem` saying what cannot be held.
uint32_t PlanSetting(uint8_t addr, const SetRequest& request, const ChipSettings& file,
                     SetPlan* plan, std::string* problem);

// What the chip now holds for a written setting, as "in4 (+12V) max = 13.500 V [0x33: 0xd8]";
// `rc` receives the result of the read.
std::string HeldText(uint8_t addr, const SetRequest& written, uint32_t* rc);

}  // namespace telvmon
