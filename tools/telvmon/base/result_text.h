// The library's result codes in words.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

// For example "I/O error on the bus" for 1117; callers print the number beside it.
const char* ResultText(uint32_t code);

// The words with the code in parentheses: "the adapter is in use by another program (32)".
std::string ResultWords(uint32_t code);

}  // namespace telvmon
