// printf-style formatting into a std::string, for messages and output lines.
#pragma once

#include <string>

namespace telvmon {

// Appends the formatted text (at most 255 characters) to `out`.
void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace telvmon
