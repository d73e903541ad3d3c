// The one rule for numbers, on the command line and in the configuration file: whole numbers in
// decimal (`-10`, `200`) or hexadecimal with 0x (`0x2c`); a leading zero is refused ("070" would
// mean octal to C and 70 to a person, so it means neither); fractions are plain decimals (`12`,
// `12.5`, `0.5`): no exponent, no bare point (`.5`, `12.`), no sign on hexadecimal, no `+`.
#pragma once

#include <string>

namespace telvmon {

bool ParseInteger(const std::string& text, long* value);
bool ParseDecimal(const std::string& text, double* value);

}  // namespace telvmon

namespace telvmon {

// An adapter choice as the command line or the file gives it: a number by the rule above becomes
// its decimal text ("0x3" is "3"); a path or a name stays as it is. False for text that starts
// like a number but is none ("070", "3x") or a number above 255.
bool AdapterChoice(const std::string& text, std::string* choice);

// The port of ADDR:PORT, by the rule above (0 to 65535); false when there is none.
bool ListenPort(const std::string& listen, long* port);

}  // namespace telvmon
