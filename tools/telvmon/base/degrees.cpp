#include "base/degrees.h"

namespace telvmon {
namespace {

// Written once by the main thread before any other thread starts, read by renderers after.
bool degree_sign = true;

}  // namespace

void UseDegreeSign(bool utf8) { degree_sign = utf8; }

const char* CelsiusUnit() { return degree_sign ? "\u00b0C" : " C"; }

}  // namespace telvmon
