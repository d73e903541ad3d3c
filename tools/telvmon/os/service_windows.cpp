// The Windows version of service.h: the service manager's calls (advapi32).
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "os/service.h"
#include "os/system.h"

namespace telvmon {
namespace {

constexpr char kDisplayName[] = "telv LM81 hardware monitor";
constexpr char kDescription[] =
    "Owns the LM81 hardware monitors on the SMBus: serves their readings over HTTP (/metrics) and "
    "drives the fans of its [control] sections; writes their fail-safe values when it stops.";
// The manager's restart after a failure, and how long a stop may take before the manager gives
// up on it (the fail-safe writes and the release of the chips take well under a second).
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kResetFailuresAfterS = 86400;
constexpr DWORD kStopWaitHintMs = 10000;
// How long `service start`, `stop` and `uninstall` wait for the service to get there.
constexpr DWORD kWaitForStateMs = 30000;

std::string SystemError(const char* call, DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  std::string message = std::string(call) + " failed (system error " + std::to_string(code) + ")";
  if (n > 0) {
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
      words.pop_back();
    message += ": " + words;
  }
  return message;
}

// A handle of the service manager, closed at the end of its scope.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string ProgramPath() {
  char path[MAX_PATH * 2] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// Waits until the service is in `state`; false with the state seen otherwise.
bool WaitForState(SC_HANDLE service, DWORD state, DWORD* seen) {
  SERVICE_STATUS status{};
  for (DWORD waited = 0; waited <= kWaitForStateMs; waited += 200) {
    if (!QueryServiceStatus(service, &status)) return false;
    *seen = status.dwCurrentState;
    if (status.dwCurrentState == state) return true;
    Sleep(200);
  }
  return false;
}

// Asks a running service to stop and waits for it; true when it is stopped (or was).
bool StopAndWait(SC_HANDLE service, std::string* error) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) {
    *error = SystemError("QueryServiceStatus", GetLastError());
    return false;
  }
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    *error = SystemError("ControlService(STOP)", GetLastError());
    return false;
  }
  DWORD seen = 0;
  if (!WaitForState(service, SERVICE_STOPPED, &seen)) {
    *error = "the service did not stop within " + std::to_string(kWaitForStateMs / 1000) +
             " s (state " + std::to_string(seen) + ")";
    return false;
  }
  return true;
}

// The service's side while it runs. The status is reported by the control handler (the
// dispatcher's thread), the service main and the stop reporter: one at a time.
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS service_status{};
std::mutex status_mu;
const std::function<int()>* serve_function = nullptr;
int serve_status = 0;
std::atomic<bool> stop_requested{false};

// How long the manager is to wait for the next report after each step of a stop: the first
// step ends serve's loop (within its poll) and the reading under way; the fail-safe writes
// and the release of the chips are a few transfers each; after the release the log's last
// lines are handed over and the guard process ends.
constexpr DWORD kStopRequestedHintMs = 5000;
constexpr DWORD kStopStepHintMs[] = {
    3000,  // after kServerClosed: the fail-safe writes
    3000,  // after kFailsafeWritten: the release of the chips
    3000,  // after kChipsReleased: the log and the guard, then STOPPED
};

void Report(DWORD state, DWORD exit_code, DWORD wait_hint_ms) {
  std::lock_guard<std::mutex> lock(status_mu);
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service_status.dwCurrentState = state;
  service_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                     SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                               : 0;
  service_status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  service_status.dwServiceSpecificExitCode = exit_code;
  service_status.dwWaitHint = wait_hint_ms;
  // Each report while pending moves the checkpoint on: the manager sees progress.
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  service_status.dwCheckPoint = pending ? service_status.dwCheckPoint + 1 : 0;
  SetServiceStatus(status_handle, &service_status);
}

// Reports the steps of a stop on a thread of its own: ReportStopStep hands a step over and
// returns at once. Steps handed faster than they are reported are one checkpoint, with the
// last one's wait hint.
class StopReporter {
 public:
  StopReporter() : thread_([this] { Run(); }) {}
  // Reports what was handed over, then ends.
  ~StopReporter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ending_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  StopReporter(const StopReporter&) = delete;
  StopReporter& operator=(const StopReporter&) = delete;

  void Hand(StopStep step) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      latest_ = step;
      ++handed_;
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    uint32_t reported = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ending_ || handed_ != reported; });
      if (handed_ != reported) {
        reported = handed_;
        const StopStep step = latest_;
        lock.unlock();
        Report(SERVICE_STOP_PENDING, 0, kStopStepHintMs[static_cast<uint8_t>(step)]);
        lock.lock();
        continue;
      }
      return;  // ending, and everything reported
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  StopStep latest_ = StopStep::kServerClosed;
  uint32_t handed_ = 0;
  bool ending_ = false;
  std::thread thread_;
};
StopReporter* stop_reporter = nullptr;  // while the service main runs serve

DWORD WINAPI OnControl(DWORD control, DWORD /*event*/, LPVOID /*data*/, LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      // serve's loop sees the request within its poll, writes the fail-safe values and releases
      // the chips; the service main reports the stop once it has returned.
      stop_requested = true;
      Report(SERVICE_STOP_PENDING, 0, kStopRequestedHintMs);
      RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      RequestReload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/) {
  status_handle = RegisterServiceCtrlHandlerExA(kServiceName, OnControl, nullptr);
  if (status_handle == nullptr) return;
  Report(SERVICE_START_PENDING, 0, kStopWaitHintMs);
  Report(SERVICE_RUNNING, 0, 0);
  {
    StopReporter reporter;
    stop_reporter = &reporter;
    serve_status = (*serve_function)();
    stop_reporter = nullptr;
  }
  Report(SERVICE_STOPPED, static_cast<DWORD>(serve_status), 0);
}

// Quotes a path for a service's command line.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

void ReportStopStep(StopStep step) {
  // Called by serve on the service main's thread, within the reporter's lifetime.
  if (stop_reporter != nullptr && stop_requested) stop_reporter->Hand(step);
}

std::string AbsolutePath(const std::string& path) {
  char full[MAX_PATH * 2] = {};
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n == 0 || n >= sizeof full ? path : std::string(full, n);
}

bool InstallService(const ServiceCommandLines& lines, std::string* note, std::string* error) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.h == nullptr) {
    *error = SystemError("OpenSCManager", GetLastError()) + " (run it as an administrator)";
    return false;
  }
  const std::string program = Quoted(ProgramPath());
  const std::string binary = program + " " + lines.run_arguments;
  ScHandle service(CreateServiceA(manager.h, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (service.h == nullptr) {
    const DWORD code = GetLastError();
    *error = code == ERROR_SERVICE_EXISTS
                 ? std::string(
                       "the service 'telvmon' is installed already ('telvmon service "
                       "uninstall' removes it)")
                 : SystemError("CreateService", code);
    return false;
  }
  SERVICE_DESCRIPTIONA description{const_cast<char*>(kDescription)};
  std::string failure_command = program + " " + lines.failure_arguments;
  // Restart 5 s after a failure, twice; after that the fail-safe command runs. The counts start
  // again after a day without failure.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RUN_COMMAND, 0}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = kResetFailuresAfterS;
  failure.lpCommand = failure_command.data();
  failure.cActions = sizeof actions / sizeof actions[0];
  failure.lpsaActions = actions;
  // A stop with an error status counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  SERVICE_PRESHUTDOWN_INFO preshutdown{kStopWaitHintMs};
  struct Part {
    DWORD level;
    void* info;
    const char* what;
  };
  const Part parts[] = {
      {SERVICE_CONFIG_DESCRIPTION, &description, "the description"},
      {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "the failure actions"},
      {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "the failure actions flag"},
      {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "the pre-shutdown timeout"},
  };
  *note = "installed the service 'telvmon' (automatic start): " + binary;
  for (const Part& part : parts) {
    if (!ChangeServiceConfig2A(service.h, part.level, part.info))
      *note += "\nwarning: " + std::string(part.what) +
               " not set: " + SystemError("ChangeServiceConfig2", GetLastError());
  }
  *note += "\non failure: restart after 5 s (twice), then " + failure_command;
  return true;
}

bool UninstallService(std::string* note, std::string* error) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.h == nullptr) {
    *error = SystemError("OpenSCManager", GetLastError());
    return false;
  }
  ScHandle service(
      OpenServiceA(manager.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.h == nullptr) {
    *error = SystemError("OpenService(telvmon)", GetLastError());
    return false;
  }
  // A service that cannot be stopped (its process gone without the manager seeing it yet) is
  // removed all the same: the manager deletes it once nothing holds it.
  std::string stop_error;
  const bool stopped = StopAndWait(service.h, &stop_error);
  if (!DeleteService(service.h)) {
    *error = SystemError("DeleteService", GetLastError());
    return false;
  }
  *note = stopped ? "stopped and removed the service 'telvmon'"
                  : "removed the service 'telvmon' (not stopped: " + stop_error + ")";
  return true;
}

bool StartTheService(std::string* note, std::string* error) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.h == nullptr) {
    *error = SystemError("OpenSCManager", GetLastError());
    return false;
  }
  ScHandle service(OpenServiceA(manager.h, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.h == nullptr) {
    *error = SystemError("OpenService(telvmon)", GetLastError());
    return false;
  }
  if (!StartServiceA(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    *error = SystemError("StartService", GetLastError());
    return false;
  }
  DWORD seen = 0;
  if (!WaitForState(service.h, SERVICE_RUNNING, &seen)) {
    *error = "the service did not reach running (state " + std::to_string(seen) + ")";
    return false;
  }
  *note = "the service 'telvmon' is running";
  return true;
}

bool StopTheService(std::string* note, std::string* error) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.h == nullptr) {
    *error = SystemError("OpenSCManager", GetLastError());
    return false;
  }
  ScHandle service(OpenServiceA(manager.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.h == nullptr) {
    *error = SystemError("OpenService(telvmon)", GetLastError());
    return false;
  }
  if (!StopAndWait(service.h, error)) return false;
  *note = "the service 'telvmon' is stopped";
  return true;
}

bool ReloadTheService(std::string* note, std::string* error) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.h == nullptr) {
    *error = SystemError("OpenSCManager", GetLastError());
    return false;
  }
  // PARAMCHANGE is allowed to those who may pause and continue the service.
  ScHandle service(OpenServiceA(manager.h, kServiceName, SERVICE_PAUSE_CONTINUE));
  if (service.h == nullptr) {
    *error = SystemError("OpenService(telvmon)", GetLastError());
    return false;
  }
  SERVICE_STATUS status{};
  if (!ControlService(service.h, SERVICE_CONTROL_PARAMCHANGE, &status)) {
    *error = SystemError("ControlService(PARAMCHANGE)", GetLastError());
    return false;
  }
  *note = "asked the service 'telvmon' to reload its configuration file";
  return true;
}

int RunUnderServiceManager(const std::function<int()>& serve, std::string* error) {
  serve_function = &serve;
  char name[] = "telvmon";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    const DWORD code = GetLastError();
    *error = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                 ? std::string(
                       "'service run' is what the service manager starts; run 'telvmon "
                       "service start' or 'telvmon serve' instead")
                 : SystemError("StartServiceCtrlDispatcher", code);
    return 1;
  }
  return serve_status;
}

}  // namespace telvmon
