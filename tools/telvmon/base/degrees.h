// The unit of temperatures in text: the degree sign where the output's character set has it
// (UTF-8), else a plain " C", as `sensors` prints them.
#pragma once

namespace telvmon {

// Chooses the unit for the rest of the run; set once at the start, before any output.
void UseDegreeSign(bool utf8);

// "°C" (UTF-8), or " C" after UseDegreeSign(false).
const char* CelsiusUnit();

}  // namespace telvmon
