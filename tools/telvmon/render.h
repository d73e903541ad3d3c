// A chip's snapshot as text, like a hardware-sensors listing, or as one line of JSON.
#pragma once

#include <string>

#include "snapshot.h"

namespace telvmon {

// `adapter` names where the chips are, for example "SMBus adapter /dev/i2c-0".
void RenderText(const ChipSnapshot& chip, const char* adapter, bool raw, std::string* out);
// One object, stable keys, raw bytes included, followed by a newline.
void RenderJson(const ChipSnapshot& chip, const char* adapter, std::string* out);

}  // namespace telvmon
