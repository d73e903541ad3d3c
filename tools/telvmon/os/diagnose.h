// Why the library refused an adapter or a chip, told to a person with what to do about it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace telvmon {

// Explains the adapter choice's refusal, if one stands. Returns true when it printed something.
bool ExplainAdapterRefusal(FILE* err);

// Explains the refusals that stand for these chip addresses: a chip that does not identify as
// one of ours, or one that a kernel driver holds.
void ExplainChipRefusals(const uint8_t* chips, int count, FILE* err);

// The chip type the host identified at the address ("lm81", "adm9240", "ds1780", lowercase as
// the kernel's driver names them), or empty when the host does not know it.
std::string IdentifiedChipType(uint8_t addr);

}  // namespace telvmon
