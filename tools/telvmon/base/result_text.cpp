/*
 * Maps the library's numeric result codes to phrases by a linear search of a fixed table;
 * ResultWords adds the code in parentheses.
 */
#include "base/result_text.h"

namespace telvmon {
namespace {

struct CodeText {
  uint32_t code;
  const char* text;
};

// Each code in plain words, as a message says it: "... failed: <words> (<code>)".
constexpr CodeText kResultTexts[] = {
    {0, "success"},
    {2, "the adapter was not found"},
    {3, "the adapter's path was not found"},
    {4, "too many files are open"},
    {5, "access to the adapter is denied"},
    {8, "not enough memory"},
    {31, "the library's sampler thread did not start"},
    {32, "the adapter is in use by another program"},
    {55, "no adapter is behind the device node"},
    {87, "invalid parameter"},
    {110, "the adapter cannot be opened"},
    {170, "the adapter is busy"},
    {1117, "I/O error on the bus"},
    {1200, "not an I2C adapter node"},
};

}  // namespace

// Built on ResultText, so both give the same words for a code.
std::string ResultWords(uint32_t code) {
  return std::string(ResultText(code)) + " (" + std::to_string(code) + ")";
}

const char* ResultText(uint32_t code) {
  for (const CodeText& entry : kResultTexts)
    if (entry.code == code) return entry.text;
  // Codes missing from the table still get words, and ResultWords still shows the number.
  return "unknown error";
}

}  // namespace telvmon
