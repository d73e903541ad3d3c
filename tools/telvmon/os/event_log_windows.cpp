// The Windows version of event_log.h (advapi32): the source's registry key, and ReportEventW.
#include <windows.h>

#include <memory>
#include <string>

#include "os/event_log.h"

namespace telvmon {
namespace {

constexpr wchar_t kSourceName[] = L"telvmon";
constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\telvmon";
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// The event of each severity, indexed by LogLevel; the identifiers are those of the program's
// message table (event_messages.mc), whose every message is the line itself ("%1").
struct EventKind {
  WORD type;
  DWORD id;
};
constexpr EventKind kEventKinds[] = {
    {EVENTLOG_INFORMATION_TYPE, 1},  // LogLevel::kInfo
    {EVENTLOG_WARNING_TYPE, 2},      // LogLevel::kWarning
    {EVENTLOG_ERROR_TYPE, 3},        // LogLevel::kError
};

std::string Failed(const char* what, LSTATUS code) {
  return std::string(what) + " failed (system error " + std::to_string(code) + ")";
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// The open source, deregistered when the last copy of the sink is gone; used on the log's
// thread only.
struct Source {
  HANDLE handle;
  LogSink fallback;
  bool refusing = false;  // the last line was refused (said once until one is taken again)
  ~Source() { DeregisterEventSource(handle); }
  Source(HANDLE h, LogSink f) : handle(h), fallback(std::move(f)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void Report(LogLevel level, const std::string& line) {
    const EventKind& kind = kEventKinds[static_cast<uint8_t>(level)];
    const std::wstring text = Wide(line);
    LPCWSTR strings[] = {text.c_str()};
    if (ReportEventW(handle, kind.type, 0, kind.id, nullptr, 1, 0, strings, nullptr)) {
      refusing = false;
      return;
    }
    const DWORD code = GetLastError();
    if (!fallback) return;
    if (!refusing)
      fallback(LogLevel::kWarning, "telvmon service: the event log refused a line (system error " +
                                       std::to_string(code) + "); such lines follow here");
    refusing = true;
    fallback(level, line);
  }
};

}  // namespace

bool AddEventSource(std::string* error) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = Failed("RegCreateKeyEx(HKLM\\...\\EventLog\\Application\\telvmon)", rc);
    return false;
  }
  wchar_t program[MAX_PATH * 2] = {};
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH * 2);
  const DWORD types = kTypesSupported;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(program),
                      static_cast<DWORD>((n + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    *error = Failed("RegSetValueEx", rc);
    return false;
  }
  return true;
}

bool RemoveEventSource(std::string* error) {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
  *error = Failed("RegDeleteKey(HKLM\\...\\EventLog\\Application\\telvmon)", rc);
  return false;
}

LogSink OpenEventLogSink(const LogSink& fallback, std::string* why_not) {
  // Windows would open a source that is not registered too, and show its events without their
  // text: the registration is what says that the event log is ours to use.
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    *why_not = "the event log source 'telvmon' is not registered (system error " +
               std::to_string(rc) + "; 'telvmon service install' registers it)";
    return {};
  }
  RegCloseKey(key);
  HANDLE handle = RegisterEventSourceW(nullptr, kSourceName);
  if (handle == nullptr) {
    *why_not =
        "RegisterEventSource(telvmon) failed (system error " + std::to_string(GetLastError()) + ")";
    return {};
  }
  auto source = std::make_shared<Source>(handle, fallback);
  return [source](LogLevel level, const std::string& line) { source->Report(level, line); };
}

}  // namespace telvmon
