// Which adapter "\\.\SMB0" stands for: the one TELV_I2C_ADAPTER names, or /dev/i2c-0.
//
// The value is an adapter number ("3"), a device path ("/dev/i2c-3"), or the adapter's name as
// the kernel reports it in sysfs. A name is matched in full first; failing that, the start of
// exactly one adapter's name must match (case matters, as in the kernel's names). A name that
// matches no adapter or several is no choice at all, and the open fails with "not found".
#pragma once

#include <cstdint>
#include <string>

namespace telv::platform::linux_host {

inline constexpr char kAdapterVariable[] = "TELV_I2C_ADAPTER";

struct AdapterChoice {
  enum class Outcome : uint8_t { kChosen, kNotFound, kAmbiguous };
  Outcome outcome = Outcome::kChosen;
  std::string path;     // kChosen: the adapter node
  int32_t number = -1;  // the adapter number when the path is /dev/i2c-<n>
  std::string why;      // otherwise: one line saying what is wrong
};

// `value` null or empty: the default adapter, /dev/i2c-0.
AdapterChoice ChooseAdapter(const char* value);

// The adapter number of a node path /dev/i2c-<n>, or -1.
int32_t AdapterNumberOfPath(const std::string& path);

}  // namespace telv::platform::linux_host
