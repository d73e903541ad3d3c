// The guard process on Windows. Windows has no fork, so the server starts telvmon.exe again with
// its own command line (the same library, the same simulated or real bus) and, in the child's
// environment, the handle of a pipe's read end and the server's process id. The child is
// detached from the console and in a process group of its own, so Ctrl-C and a closed console
// reach only the server, and it leaves the server's job where the job allows it, so that ending
// the job does not end the guard. A server that ends in any way closes its end of the pipe, and
// the read then fails: without "done" first, the guard opens \\.\SMB0 (free once the server's
// handles are closed) and writes the fail-safe values.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/guard.h"
#include "control/guard_message.h"

namespace telvmon {
namespace {

// "<read handle> <server process id>", for the guard alone: removed again once it is started.
constexpr wchar_t kGuardVariable[] = L"TELVMON_GUARD_PIPE";
// How long the server waits for its guard to end after "done" or after closing the pipe (the
// guard may be writing: up to kAdapterWaitMs for the adapter, then one write per DAC).
constexpr DWORD kGuardEndWaitMs = 10000;

std::string SystemError(const char* what, DWORD code) {
  return std::string("cannot start the guard process: ") + what + " failed (system error " +
         std::to_string(code) + ")";
}

bool Send(intptr_t pipe, GuardMessage kind, const std::vector<FailsafeValue>& values) {
  uint8_t message[kGuardMessageBytes];
  EncodeGuardMessage(kind, values, message);
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(pipe), message, kGuardMessageBytes, &written,
                   nullptr) != 0 &&
         written == kGuardMessageBytes;
}

// A copy of this process's standard error that the guard inherits, for its lines; null where
// there is none.
HANDLE InheritableStandardError() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (err == nullptr || err == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

bool Guard::Start(const std::vector<FailsafeValue>& values, std::string* error) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &attributes, 0)) {
    *error = SystemError("CreatePipe", GetLastError());
    return false;
  }
  // Only the read end goes to the guard: a guard that held the write end would never see the
  // server's end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  const HANDLE err = InheritableStandardError();

  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = GetCommandLineW();
  command.push_back(L'\0');
  wchar_t note[64];
  std::swprintf(note, 64, L"%" PRIuPTR L" %lu", reinterpret_cast<uintptr_t>(read_end),
                GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (err != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = err;
    startup.hStdError = err;
  }
  PROCESS_INFORMATION process{};
  auto spawn = [&](DWORD flags) {
    return CreateProcessW(program, command.data(), nullptr, nullptr, TRUE,
                          flags | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                          &startup, &process) != 0;
  };
  bool started = false;
  DWORD code = ERROR_SUCCESS;
  if (length == 0 || length == MAX_PATH) {
    code = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
  } else if (SetEnvironmentVariableW(kGuardVariable, note)) {
    started = spawn(CREATE_BREAKAWAY_FROM_JOB);
    // A job that does not allow leaving it keeps the guard inside.
    if (!started && GetLastError() == ERROR_ACCESS_DENIED) started = spawn(0);
    code = GetLastError();
    SetEnvironmentVariableW(kGuardVariable, nullptr);
  } else {
    code = GetLastError();
  }
  CloseHandle(read_end);
  if (err != nullptr) CloseHandle(err);
  if (!started) {
    CloseHandle(write_end);
    *error = SystemError("CreateProcess", code);
    return false;
  }
  CloseHandle(process.hThread);
  pipe_ = reinterpret_cast<intptr_t>(write_end);
  process_ = reinterpret_cast<intptr_t>(process.hProcess);
  SetWatchdog(watchdog_s_);
  Update(values);
  return true;
}

void Guard::Update(const std::vector<FailsafeValue>& values) {
  if (pipe_ != kNoPipe) Send(pipe_, GuardMessage::kValues, values);
}

void Guard::SetWatchdog(uint32_t seconds) {
  watchdog_s_ = seconds;
  if (pipe_ == kNoPipe) return;
  uint8_t message[kGuardMessageBytes];
  EncodeWatchdogMessage(seconds, message);
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(pipe_), message, kGuardMessageBytes, &written, nullptr);
}

// Windows' guard has no watchdog yet, and a write to its pipe may block: nothing is sent.
void Guard::Heartbeat() {}

void Guard::Done() {
  if (pipe_ == kNoPipe) return;
  Send(pipe_, GuardMessage::kDone, {});
  CloseHandle(reinterpret_cast<HANDLE>(pipe_));
  pipe_ = kNoPipe;
  WaitForSingleObject(reinterpret_cast<HANDLE>(process_), kGuardEndWaitMs);
  CloseHandle(reinterpret_cast<HANDLE>(process_));
}

Guard::~Guard() {
  // Without Done the guard writes the values itself once the pipe closes.
  if (pipe_ != kNoPipe) {
    CloseHandle(reinterpret_cast<HANDLE>(pipe_));
    WaitForSingleObject(reinterpret_cast<HANDLE>(process_), kGuardEndWaitMs);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
}

bool Guard::Alive() {
  if (pipe_ == kNoPipe) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT) return true;
  CloseHandle(reinterpret_cast<HANDLE>(pipe_));  // it is gone: a new guard gets a new pipe
  CloseHandle(reinterpret_cast<HANDLE>(process_));
  pipe_ = kNoPipe;
  return false;
}

bool IsGuardProcess() { return GetEnvironmentVariableW(kGuardVariable, nullptr, 0) != 0; }

int RunGuardProcess(FILE* err) {
  // No console events: the guard must outlive a server ended by them.
  SetConsoleCtrlHandler(nullptr, TRUE);
  wchar_t note[64] = {};
  const DWORD length = GetEnvironmentVariableW(kGuardVariable, note, 64);
  SetEnvironmentVariableW(kGuardVariable, nullptr);
  uintptr_t handle = 0;
  unsigned long server = 0;
  if (length == 0 || length >= 64 ||
      std::swscanf(note, L"%" SCNuPTR L" %lu", &handle, &server) != 2) {
    std::fprintf(err, "telvmon guard: no pipe to the server in %ls\n", kGuardVariable);
    return 2;
  }
  const HANDLE pipe = reinterpret_cast<HANDLE>(handle);
  std::vector<FailsafeValue> values;
  const bool done = WaitForServer(
      [pipe](uint8_t* buffer, size_t size) -> size_t {
        DWORD read = 0;
        if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
        return read;
      },
      &values);
  CloseHandle(pipe);
  if (done) return 0;
  // The values first, the words after: the standard error shared with the server may be a pipe
  // that nobody drains.
  std::vector<FailsafeLine> lines;
  const bool ok = WriteFailsafeValues(values, kAdapterWaitMs, &lines);
  std::fprintf(err,
               "telvmon guard: the server (process %lu) ended without writing the fail-safe "
               "values; wrote them\n",
               server);
  PrintFailsafeLines(lines, err, err);
  return ok ? 0 : 1;
}

}  // namespace telvmon
