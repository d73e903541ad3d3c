#include "base/result_text.h"

namespace telvmon {
namespace {

struct CodeText {
  uint32_t code;
  const char* text;
};

constexpr CodeText kResultTexts[] = {
    {0, "success"},
    {2, "SMBus adapter not found"},
    {3, "SMBus adapter path not found"},
    {4, "too many open files"},
    {5, "access to the SMBus adapter denied"},
    {8, "not enough memory"},
    {31, "the library's sampler thread did not start"},
    {32, "SMBus adapter in use by another program"},
    {55, "no adapter behind the device node"},
    {87, "invalid parameter"},
    {110, "SMBus adapter cannot be opened"},
    {170, "SMBus adapter busy"},
    {1117, "I/O error on the bus"},
    {1200, "not an I2C adapter node"},
};

}  // namespace

const char* ResultText(uint32_t code) {
  for (const CodeText& entry : kResultTexts)
    if (entry.code == code) return entry.text;
  return "unknown error";
}

}  // namespace telvmon
