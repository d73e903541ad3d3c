// The POSIX version of service.h: systemd runs `telvmon serve` (deploy/), there is no service
// manager for telvmon to talk to.
#include "os/service.h"

namespace telvmon {
namespace {
constexpr char kNoService[] =
    "'service' is for the Windows service manager; on Linux run 'telvmon serve' under systemd "
    "(deploy/systemd/)";
}  // namespace

bool InstallService(const ServiceCommandLines& /*lines*/, std::string* /*note*/,
                    std::string* error) {
  *error = kNoService;
  return false;
}
bool UninstallService(std::string* /*note*/, std::string* error) {
  *error = kNoService;
  return false;
}
bool StartTheService(std::string* /*note*/, std::string* error) {
  *error = kNoService;
  return false;
}
bool StopTheService(std::string* /*note*/, std::string* error) {
  *error = kNoService;
  return false;
}
bool ReloadTheService(std::string* /*note*/, std::string* error) {
  *error = kNoService;
  return false;
}
int RunUnderServiceManager(const std::function<int()>& /*serve*/, std::string* error) {
  *error = kNoService;
  return 1;
}
void ReportStopStep(StopStep /*step*/) {}
std::string AbsolutePath(const std::string& path) { return path; }

}  // namespace telvmon
