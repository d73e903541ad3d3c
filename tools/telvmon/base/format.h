// printf-style formatting into a std::string, for messages and output lines.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

// Appends the formatted text (at most 255 characters) to `out`.
void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A byte as two hexadecimal digits after 0x: "0x2c".
std::string Hex(uint8_t value);

// The shortest decimal text that reads back as `value` ("0.5", "1e+20"), as metrics carry it.
std::string ShortestNumber(double value);

}  // namespace telvmon
