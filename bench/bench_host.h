// What every benchmark starts from: the library's state at load, the real clock and a simulated
// host behind "\\.\SMB0" whose request log is off, so that it does not grow with the iterations.
#pragma once

#include <memory>

#include "api/test_reset.h"
#include "platform/posix/clock_control.h"
#include "sim/sim_host.h"
#include "telv.h"

namespace telv::bench {

class BenchHost {
 public:
  BenchHost() : host(std::make_shared<sim::SimHost>()) {
    ResetForTests();
    platform::UseRealClock();
    host->SetLogging(false);
    sim::InstallSimHost(host);
  }
  ~BenchHost() {
    ResetForTests();
    sim::InstallSimHost(nullptr);
  }
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  std::shared_ptr<sim::SimHost> host;
};

}  // namespace telv::bench
