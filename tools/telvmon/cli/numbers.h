// Numbers on the command line and in the configuration file: whole numbers in decimal or with
// 0x in hexadecimal (never octal: "070" is refused, not read as 56), and decimal fractions.
#pragma once

#include <string>

namespace telvmon {

bool ParseInteger(const std::string& text, long* value);
// A decimal number such as 13.5, -10 or 1e3; no hexadecimal, infinity or NaN.
bool ParseDecimal(const std::string& text, double* value);

}  // namespace telvmon
