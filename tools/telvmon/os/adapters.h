// `telvmon adapters` and the adapter a run uses: what the library's adapter choice
// (TELV_I2C_ADAPTER, set for one run by --adapter) resolves to.
#pragma once

#include <cstdio>
#include <string>

namespace telvmon {

// Sets the adapter choice for this run, before the first call of the library. `given_by` names
// where the choice came from ("--adapter", "the configuration's 'adapter'"), for messages about
// a choice that names no adapter; without a call, a choice is TELV_I2C_ADAPTER's.
void ChooseAdapter(const std::string& choice, const char* given_by = "--adapter");

// The adapter node the chips are on ("/dev/i2c-0" unless chosen otherwise), or what was chosen
// when it names no adapter.
std::string AdapterInUse();

// Lists every I2C adapter like `i2cdetect -l`, marking the one in use. Returns the exit status:
// 0, or 1 when the adapter choice names no adapter.
int RunAdapters(FILE* out, FILE* err);

}  // namespace telvmon
