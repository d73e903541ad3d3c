#include "base/format.h"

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

}  // namespace telvmon
