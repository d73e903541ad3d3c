#include "base/format.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace telvmon {

void Appendf(std::string* out, const char* format, ...) {
  char text[256] = {};
  va_list args;
  va_start(args, format);
  // The analyzer of clang-tidy 14 takes a va_list from va_start for uninitialised.
  (void)std::vsnprintf(text, sizeof text, format,
                       args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  *out += text;
}

std::string Hex(uint8_t value) {
  std::string text;
  Appendf(&text, "0x%02x", value);
  return text;
}

std::string ShortestNumber(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace telvmon
