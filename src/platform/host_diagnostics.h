// What the platform's SMBus host can tell a tool about the adapters and about transfers it
// refused. Part of the static library for telvmon; libtelv.so exports none of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telv::platform {

enum class RefusalKind : uint8_t {
  kAdapterNotFound,   // the chosen adapter names nothing
  kAdapterAmbiguous,  // the chosen adapter name matches more than one adapter
  kNotIdentified,     // the chip's maker or own-address register says it is no chip of ours
  kNoAnswer,          // the identity registers could not be read
  kDriverBound,       // a kernel driver holds the address
};

struct HostRefusal {
  RefusalKind kind;
  int32_t adapter;     // adapter number, -1 when not known
  uint8_t address;     // chip address; 0 for the adapter's own refusals
  std::string driver;  // kDriverBound: the kernel driver's name, when sysfs tells it
  std::string text;    // one line, for a person
};

// The refusals that stand now: the adapter choice's, and the latest one per chip address. A
// successful choice or identification takes its refusal away again.
std::vector<HostRefusal> HostRefusals();
void ClearHostRefusals();

// The part whose maker register identified the chip at `address` since the adapter was opened
// ("LM81", "ADM9240", "DS1780"), or empty when no identification stands (not yet read, refused,
// or skipped by TELV_I2C_FORCE).
std::string IdentifiedChip(uint8_t address);

// One adapter of the system, as `i2cdetect -l` lists them.
struct AdapterInfo {
  enum class Type : uint8_t { kUnknown, kSmbus, kI2c };
  uint32_t number;
  std::string name;
  std::string node;  // /dev/i2c-<number>
  Type type;         // from the adapter's functionality; kUnknown when the node cannot be opened
  bool node_exists;
  bool node_accessible;  // opened for reading and writing by this process
};

// Every adapter the kernel reports, in number order.
std::vector<AdapterInfo> ListAdapters();

// What the adapter choice (TELV_I2C_ADAPTER on Linux) resolves to now: the node's path, or empty
// with `why` saying what is wrong. `choice` is the empty string when nothing is chosen.
std::string ResolveAdapterChoice(std::string* choice, std::string* why);

}  // namespace telv::platform
