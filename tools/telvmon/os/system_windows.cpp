// The Windows version of system.h: the console's Ctrl-C and close events, console output in
// UTF-8, local time, the environment and replacing a file in one step.
#include <io.h>
#include <windows.h>
// <windows.h> names the system's ReplaceFileA so; telvmon::ReplaceFile is our own.
#undef ReplaceFile

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "os/config_file.h"
#include "os/system.h"
#include "os/telv_loader.h"

namespace telvmon {
namespace {

volatile LONG stop_requested = 0;
// Set when the program has finished (at exit): its stop is done.
HANDLE finished = nullptr;
void SignalFinished() { SetEvent(finished); }

// How long a closed console's handler waits for the program's own stop; Windows ends the
// process about 5 s after the close in any case.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterlockedExchange(&stop_requested, 1);
      return TRUE;  // handled: the program ends its watch or server and releases the chips itself
    case CTRL_CLOSE_EVENT:
      // Windows ends the process as soon as this handler returns: it returns once the program
      // has stopped (its server closed, the chips released) and gone to its exit.
      InterlockedExchange(&stop_requested, 1);
      if (finished != nullptr) WaitForSingleObject(finished, kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

UINT console_code_page = 0;
void RestoreConsoleCodePage() { SetConsoleOutputCP(console_code_page); }

}  // namespace

void InstallSignalHandlers() {
  finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (finished != nullptr) std::atexit(SignalFinished);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // The text output is UTF-8 (the degree sign); the console shows it as such while telvmon runs,
  // and gets its own code page back when telvmon ends.
  console_code_page = GetConsoleOutputCP();
  if (console_code_page != 0 && console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit(RestoreConsoleCodePage);
}

// The C runtime of Windows takes line buffering for full buffering: stdout unbuffered instead
// (each fputs still leaves in one write).
void KeepOutputsInOrder() { (void)std::setvbuf(stdout, nullptr, _IONBF, 0); }

// After InstallSignalHandlers the console shows UTF-8 if it could be switched; output that is no
// console's (a pipe, a file, a service) gets the plain unit.
bool OutputIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

bool StopRequested() { return InterlockedCompareExchange(&stop_requested, 0, 0) != 0; }

// Windows has no reload signal: the service manager's PARAMCHANGE asks for a reload.
namespace {
volatile LONG reload_requested = 0;
}  // namespace

bool TakeReloadRequest() { return InterlockedExchange(&reload_requested, 0) != 0; }

void RequestStop() { InterlockedExchange(&stop_requested, 1); }
void RequestReload() { InterlockedExchange(&reload_requested, 1); }

bool WaitReal(uint32_t ms) {
  constexpr uint32_t kStepMs = 50;
  for (uint32_t waited = 0; waited < ms && !StopRequested(); waited += kStepMs)
    Sleep(ms - waited < kStepMs ? ms - waited : kStepMs);
  return !StopRequested();
}

bool IsTerminal(FILE* file) { return _isatty(_fileno(file)) != 0; }

std::string DefaultConfigPath() {
  const char* data = std::getenv("ProgramData");
  return std::string(data != nullptr ? data : "C:\\ProgramData") + "\\telv\\telvmon.toml";
}

// A closed pipe shows at the next write, which fails; nothing to ask beforehand.
bool OutputClosed(FILE* /*file*/) { return false; }

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string LocalTimeText(int64_t time_ms) {
  const time_t seconds = static_cast<time_t>(time_ms / 1000);
  struct tm local {};
  localtime_s(&local, &seconds);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool ReadConfigFile(const std::string& path, uint64_t max_bytes, std::string* text, bool* missing,
                    std::string* error) {
  *missing = false;
  if (!CheckConfigPath(path, error)) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = path + ": a directory, not a configuration file";
    return false;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    *error = path + ": cannot be read (system error " + std::to_string(code) + ")";
    return false;
  }
  LARGE_INTEGER size{};
  bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) != 0;
  if (!ok) {
    *error = path + ": not a regular file, not a configuration file";
  } else {
    ok = CheckConfigSize(path, static_cast<uint64_t>(size.QuadPart), max_bytes, error);
  }
  text->clear();
  char buffer[65536];
  while (ok) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      *error = path + ": cannot be read (system error " + std::to_string(GetLastError()) + ")";
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      ok = AppendConfigText(path, buffer, n, max_bytes, text, error);
    }
  }
  CloseHandle(file);
  return ok;
}

bool ReplaceFile(const std::string& path, const std::string& text, std::string* error) {
  // No folder is created: a missing one is an error of the path.
  const std::string temp = path + ".new";
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + temp + " (system error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(file);
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  if (!ok || !MoveFileExA(temp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = "cannot write " + path + " (system error " +
             std::to_string(ok ? GetLastError() : write_error) + ")";
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

void SetEnvironment(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

bool BindLibrary(bool simulate, std::string* error) {
  return LoadTelvLibrary(simulate ? "telv_sim.dll" : "telv.dll", error);
}

AdapterWords Adapter() {
  return {"\\\\.\\SMB0",
          "is not there: no SMBus host driver provides it (install the board's driver)",
          "run as administrator",
          {}};
}

}  // namespace telvmon
