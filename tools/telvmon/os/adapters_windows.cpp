// The Windows side of adapters.h. telv.dll always opens the driver behind "\\.\SMB0"; there is no
// adapter to choose and no list of adapters to show.
#include "os/adapters.h"

namespace telvmon {

void ChooseAdapter(const std::string& choice, const char* given_by) {
  std::fprintf(stderr, "telvmon: %s %s: the adapter is chosen on Linux only; ignored\n", given_by,
               choice.c_str());
}

std::string AdapterInUse() { return "\\\\.\\SMB0"; }

int RunAdapters(FILE* /*out*/, FILE* err) {
  std::fputs("telvmon: 'adapters' lists Linux I2C adapters; it is not available in this build\n",
             err);
  return 1;
}

}  // namespace telvmon
