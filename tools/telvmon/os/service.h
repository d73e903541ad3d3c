// telvmon as a Windows service: registering it with the service manager, starting and stopping
// it, and running under the manager. service_windows.cpp is the Windows version; on other
// systems (service_posix.cpp) there is no service manager of ours and every call says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace telvmon {

inline constexpr char kServiceName[] = "telvmon";

// What `service install` registers: the arguments that follow the program's path on the
// service's command line (the global options and "service run"), and those of the command run
// on failure ("failsafe" with the same options).
struct ServiceCommandLines {
  std::string run_arguments;
  std::string failure_arguments;
};

// Each returns false with a message in `error`; `note` receives what was done.
bool InstallService(const ServiceCommandLines& lines, std::string* note, std::string* error);
bool UninstallService(std::string* note, std::string* error);
bool StartTheService(std::string* note, std::string* error);
bool StopTheService(std::string* note, std::string* error);
// PARAMCHANGE: the service reads its configuration file again.
bool ReloadTheService(std::string* note, std::string* error);

// Runs `serve` under the service manager: connects to it, reports the service running, and
// turns its STOP, SHUTDOWN and PRESHUTDOWN into RequestStop() and PARAMCHANGE into
// RequestReload(). While it stops, each StopStep is a new checkpoint of SERVICE_STOP_PENDING;
// the service is reported stopped after `serve` has returned (the fail-safe values written and
// the chips released). Returns `serve`'s status, or 1 with a message in
// `error` when the process was not started by the service manager.
int RunUnderServiceManager(const std::function<int()>& serve, std::string* error);

// The steps of a stop after the request, in order. Under the service manager each is a new
// checkpoint of SERVICE_STOP_PENDING, so that the manager sees the stop go on.
enum class StopStep : uint8_t {
  kServerClosed,     // the HTTP server closed and the last reading of the chips done
  kFailsafeWritten,  // every driven DAC at its fail-safe value
  kChipsReleased,    // the chips released, the adapter closed
};
// Tells the service manager that the stop has taken `step`. Does nothing unless the process runs
// as a service that is stopping. Never waits for the manager (a thread of the service's reports
// it), so the thread that owns the bus may call it.
void ReportStopStep(StopStep step);

// The absolute form of a path (the service does not start in the caller's folder).
std::string AbsolutePath(const std::string& path);

}  // namespace telvmon
