// The few facts the i2c-dev host reads from sysfs: adapter names and the driver bound to a chip
// address. The root is "/sys"; tests put a directory tree of their own in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telv::platform::linux_host {

// The sysfs root that reads from now on use; null puts "/sys" back.
void UseSysfsRoot(const char* root);
std::string SysfsRoot();

struct SysfsAdapter {
  uint32_t number;
  std::string name;  // the adapter's name file, without the line end
};

// The adapters listed in class/i2c-adapter (or, where the kernel has no such class, the i2c-<n>
// entries of bus/i2c/devices), in number order.
std::vector<SysfsAdapter> SysfsAdapters();

// The name of the kernel driver bound to `address` on adapter `adapter`
// (bus/i2c/devices/<adapter>-00<address>/driver), or empty when none is.
std::string BoundDriver(uint32_t adapter, uint8_t address);

}  // namespace telv::platform::linux_host
