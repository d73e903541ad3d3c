// The library built as a loadable module over simulated chips, for the unload test: loading it
// puts a simulated SMBus host behind "\\.\SMB0" of the module's own platform layer.
#include <memory>

#include "sim/sim_host.h"

namespace {

__attribute__((constructor)) void InstallSimulatedHost() {
  telv::sim::InstallSimHost(std::make_shared<telv::sim::SimHost>());
}

}  // namespace
