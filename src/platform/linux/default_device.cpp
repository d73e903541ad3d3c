// Linux: a name that no registered device stands behind, "\\.\SMB<n>", is the kernel's i2c-dev
// adapter /dev/i2c-<n>.
#include <memory>

#include "platform/linux/i2c_dev_host.h"
#include "platform/posix/device.h"

namespace telv::platform {

std::shared_ptr<Device> DefaultDevice(const std::string& name) {
  char path[32];
  if (!linux_host::AdapterPathOf(name.c_str(), path, sizeof path)) return nullptr;
  return std::make_shared<linux_host::I2cDevHost>(path, linux_host::ActiveI2cSysCalls());
}

}  // namespace telv::platform
