// libtelv_sim.so: "\\.\SMB0" is the four built-in simulated chips; every other name is absent.
// Nothing of the platform's real SMBus adapters is linked in, so no request can reach hardware.
#include <memory>
#include <string>

#include "bus/smbus.h"
#include "platform/posix/device.h"
#include "sim/builtin_chips.h"

namespace telv::platform {

std::shared_ptr<Device> DefaultDevice(const std::string& name) {
  if (name != kSmbDevicePath) return nullptr;
  return sim::BuiltInChips();
}

}  // namespace telv::platform
