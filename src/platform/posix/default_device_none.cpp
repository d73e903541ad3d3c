// Platforms with no SMBus adapter of their own: only registered devices exist.
#include "platform/posix/device.h"

namespace telv::platform {

std::shared_ptr<Device> DefaultDevice(const std::string& /*name*/) { return nullptr; }

}  // namespace telv::platform
