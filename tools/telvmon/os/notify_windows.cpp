// Windows' service manager is told through the service's status (service_windows.cpp): nothing
// is sent here.
#include "os/notify.h"

namespace telvmon {

ServiceNotifier::ServiceNotifier() = default;
ServiceNotifier::~ServiceNotifier() = default;
void ServiceNotifier::Send(const char* /*text*/) {}

}  // namespace telvmon
