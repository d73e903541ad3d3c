// The library's result codes in words.
#pragma once

#include <cstdint>

namespace telvmon {

// For example "I/O error on the bus" for 1117; callers print the number beside it.
const char* ResultText(uint32_t code);

}  // namespace telvmon
