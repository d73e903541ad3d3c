/*
 * Reads command-line numbers strictly: ParseInteger takes an optional sign and a decimal or
 * 0x-prefixed hexadecimal body, and ParseDecimal takes plain decimal or exponent notation. Each
 * writes `value` only on success.
 */
#include "cli/numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace telvmon {

bool ParseInteger(const std::string& text, long* value) {
  const char* digits = text.c_str();
  bool negative = false;
  // The sign is consumed first, so "-0x10" gives -16, and a lone "-" leaves an empty body that the
  // digit check refuses.
  if (*digits == '-' || *digits == '+') negative = *digits++ == '-';
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  } else if (digits[0] == '0' && digits[1] != '\0') {
    return false;  // a leading zero would mean octal to C; nobody means that here
  }
  // An empty body such as "0x" fails here, and so does a body with spaces or a second sign, which
  // strtol would otherwise skip or accept.
  const bool all_digits = *digits != '\0' && [&] {
    for (const char* c = digits; *c != '\0'; ++c)
      if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(*c))
                       : std::isdigit(static_cast<unsigned char>(*c))))
        return false;
    return true;
  }();
  if (!all_digits) return false;
  errno = 0;
  const long parsed = std::strtol(digits, nullptr, base);
  // ERANGE from an out-of-range body is refused.
  if (errno != 0) return false;
  *value = negative ? -parsed : parsed;
  return true;
}

bool ParseDecimal(const std::string& text, double* value) {
  if (text.empty()) return false;
  // Letters such as those in "inf", "nan" or "0x1p3" fail here, before strtod would accept them.
  for (const char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // Trailing text, overflow and underflow (ERANGE) are all refused.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

}  // namespace telvmon
