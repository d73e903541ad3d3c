// Linux: a name that no registered device stands behind, "\\.\SMB<n>", is the kernel's i2c-dev
// adapter /dev/i2c-<n>; "\\.\SMB0" is the adapter that TELV_I2C_ADAPTER chooses, /dev/i2c-0
// when it chooses none. A choice that names no adapter, or several, is no device: the open fails
// with "not found" and the reason is recorded for HostRefusals.
#include <cstdlib>
#include <memory>

#include "platform/linux/adapter_choice.h"
#include "platform/linux/i2c_dev_host.h"
#include "platform/linux/refusals.h"
#include "platform/posix/device.h"

namespace telv::platform {

std::shared_ptr<Device> DefaultDevice(const std::string& name) {
  char path[32];
  if (!linux_host::AdapterPathOf(name.c_str(), path, sizeof path)) return nullptr;
  std::string node = path;
  if (node == "/dev/i2c-0") {
    const linux_host::AdapterChoice choice =
        linux_host::ChooseAdapter(secure_getenv(linux_host::kAdapterVariable));
    if (choice.outcome != linux_host::AdapterChoice::Outcome::kChosen) {
      const RefusalKind kind = choice.outcome == linux_host::AdapterChoice::Outcome::kAmbiguous
                                   ? RefusalKind::kAdapterAmbiguous
                                   : RefusalKind::kAdapterNotFound;
      linux_host::RecordRefusal({kind, -1, 0, {}, choice.why});
      return nullptr;
    }
    linux_host::ForgetRefusal(0);
    node = choice.path;
  }
  return std::make_shared<linux_host::I2cDevHost>(node.c_str(), linux_host::ActiveI2cSysCalls(),
                                                  linux_host::AdapterNumberOfPath(node));
}

}  // namespace telv::platform
