// telvmon as a Windows service: registering it with the service manager, starting and stopping
// it, and running under the manager. service_windows.cpp is the Windows version; on other
// systems (service_posix.cpp) there is no service manager of ours and every call says so.
#pragma once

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
// RequestReload(). The service is reported stopped after `serve` has returned (the fail-safe
// values written and the chips released). Returns `serve`'s status, or 1 with a message in
// `error` when the process was not started by the service manager.
int RunUnderServiceManager(const std::function<int()>& serve, std::string* error);

// The absolute form of a path (the service does not start in the caller's folder).
std::string AbsolutePath(const std::string& path);

}  // namespace telvmon
