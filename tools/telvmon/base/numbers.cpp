/*
 * Parses numbers by one strict grammar, checking each character by hand before strtol or strtod
 * converts, so their extra leniency (leading spaces, '+', octal, exponents) is not reached.
 * ParseInteger takes decimal with an optional '-', or 0x hexadecimal; ParseDecimal adds a fraction
 * after a point. AdapterChoice and ListenPort apply ParseInteger to an adapter choice and to the
 * text after the last colon.
 */
#include "base/numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace telvmon {
namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Decimal digits without a leading zero ("0" itself is fine); returns where they end, or null.
const char* DecimalDigits(const char* text) {
  if (!IsDigit(*text)) return nullptr;
  // "0" passes, but "00" and "070" do not.
  if (text[0] == '0' && IsDigit(text[1])) return nullptr;
  while (IsDigit(*text)) ++text;
  return text;
}

}  // namespace

bool ParseInteger(const std::string& text, long* value) {
  const char* digits = text.c_str();
  // A sign is looked for only after this branch, so "-0x10" takes the decimal way and is refused
  // at the x.
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits += 2;
    if (*digits == '\0') return false;
    for (const char* c = digits; *c != '\0'; ++c)
      if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    errno = 0;
    const long parsed = std::strtol(digits, nullptr, 16);
    if (errno != 0) return false;
    *value = parsed;
    return true;
  }
  // The magnitude is parsed and then negated, so the most negative long is refused: its magnitude
  // overflows long.
  const bool negative = *digits == '-';
  if (negative) ++digits;
  const char* end = DecimalDigits(digits);
  if (end == nullptr || *end != '\0') return false;
  errno = 0;
  const long parsed = std::strtol(digits, nullptr, 10);
  if (errno != 0) return false;
  *value = negative ? -parsed : parsed;
  return true;
}

bool ParseDecimal(const std::string& text, double* value) {
  const char* digits = text.c_str();
  if (*digits == '-') ++digits;
  const char* end = DecimalDigits(digits);
  if (end == nullptr) return false;
  if (*end == '.') {
    const char* fraction = end + 1;
    if (!IsDigit(*fraction)) return false;
    // ".5" fails at DecimalDigits, "12." at the digit check above, and "1e5" at the check below.
    for (end = fraction; IsDigit(*end);) ++end;
  }
  if (*end != '\0') return false;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), nullptr);
  if (errno != 0 || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

}  // namespace telvmon

namespace telvmon {

bool AdapterChoice(const std::string& text, std::string* choice) {
  if (text.empty() || !IsDigit(text[0])) {
    *choice = text;
    return true;
  }
  long number = 0;
  if (!ParseInteger(text, &number) || number < 0 || number > 255) return false;
  *choice = std::to_string(number);
  return true;
}

bool ListenPort(const std::string& listen, long* port) {
  const size_t colon = listen.rfind(':');
  return colon != std::string::npos && ParseInteger(listen.substr(colon + 1), port) &&
         *port >= 0 && *port <= 65535;
}

}  // namespace telvmon
