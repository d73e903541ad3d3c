// Registration of a simulated host behind "\\.\SMB0" through the POSIX platform layer's device
// namespace (tests, benchmarks, telvmon --simulate).
#include <memory>
#include <utility>

#include "platform/posix/device.h"
#include "sim/sim_host.h"

namespace telv::sim {

void InstallSimHost(std::shared_ptr<SimHost> host) {
  platform::RegisterDevice("\\\\.\\SMB0", std::move(host));
}

}  // namespace telv::sim
