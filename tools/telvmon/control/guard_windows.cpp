// The guard process on Windows. Windows has no fork, so the server starts telvmon.exe again with
// its own command line (the same library, the same simulated or real bus) and, in the child's
// environment, the handles it inherits: a pipe's read end, a heartbeat event and the server's
// own process. The child is detached from the console and in a process group of its own, so
// Ctrl-C and a closed console reach only the server, and it leaves the server's job where the
// job allows it, so that ending the job does not end the guard. It inherits those handles alone
// (an explicit handle list), never the server's sockets or files. A server that ends in any way
// closes its end of the pipe, and the read then fails: without "done" first, the guard opens
// \\.\SMB0 (free once the server's handles are closed) and writes the fail-safe values.
//
// The heartbeat does not use the pipe: a write to an anonymous pipe blocks once the pipe is full
// (a stopped guard), and the bus owner must never wait. The server sets an event after each
// control pass instead; a watchdog thread of the guard waits on that event together with the
// server's process handle, and a server silent for the watchdog's time is ended with
// TerminateProcess, which closes its pipe and its adapter handle, and the values are written.
#include <windows.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/guard.h"
#include "control/guard_message.h"

namespace telvmon {
namespace {

// "<pipe read end> <server process id> <heartbeat event> <server process>", three of them
// handles the guard inherits; for the guard alone: removed again once it is started.
constexpr wchar_t kGuardVariable[] = L"TELVMON_GUARD_PIPE";
// How long the server waits for its guard to end after "done" or after closing the pipe (the
// guard may be writing: up to kAdapterWaitMs for the adapter, then one write per DAC).
constexpr DWORD kGuardEndWaitMs = 10000;
// The exit status of a server that the watchdog ended.
constexpr UINT kWatchdogExitCode = ERROR_TIMEOUT;
// What the guard may do to the server: wait for its end and end it.
constexpr DWORD kServerAccess = SYNCHRONIZE | PROCESS_TERMINATE;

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

// An inheritable copy of `handle` (which may be the pseudo-handle of this process) in this
// process, with `access` (or the same access when 0); null on failure. The originals stay
// uninheritable, so that a later guard does not inherit an earlier one's handles.
HANDLE InheritableCopy(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0))
    return nullptr;
  return copy;
}

// A copy of this process's standard error that the guard inherits, for its lines; null where
// there is none.
HANDLE InheritableStandardError() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return nullptr;
  return InheritableCopy(err, 0);
}

void CloseIfOpen(HANDLE handle) {
  if (handle != nullptr) CloseHandle(handle);
}

// The attribute list of a process start that names the only handles the child inherits; null
// attributes (with the system error) when it cannot be made.
class InheritedHandles {
 public:
  InheritedHandles(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST attributes() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<uint8_t> storage_;  // the list lives here; `handles` must outlive it too
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// The guard's watchdog, on a thread of its own beside the pipe's reader. Once the first message
// or heartbeat is in, a server that sets no heartbeat for the watchdog's time (stopped, or its
// bus owner stuck in a call that never returns) is ended; before the first heartbeat the time
// has the start-up's grace added, as on POSIX. It ends without a word when the server ends or
// the reader has seen "done".
class Watchdog {
 public:
  Watchdog(HANDLE heartbeat, HANDLE server)
      : heartbeat_(heartbeat),
        server_(server),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        message_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        thread_([this] { Run(); }) {}
  ~Watchdog() {
    Stop();
    CloseIfOpen(stop_);
    CloseIfOpen(message_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The watchdog's time in force, taken at its next wake.
  void SetSeconds(uint32_t seconds) { seconds_.store(seconds); }
  // The reader got a message: the server lives (the first arms the watchdog).
  void Message() {
    if (message_ != nullptr) SetEvent(message_);
  }
  // Stops the thread; after it returns, the server is never ended.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    if (stop_ != nullptr) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
  }
  // True when the watchdog ended the server.
  bool ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  // The time it waited before it ended the server.
  uint32_t waited_ms() const { return waited_ms_.load(); }

 private:
  void Run() {
    // No watchdog rather than one that cannot be stopped.
    if (stop_ == nullptr || message_ == nullptr) return;
    const HANDLE objects[] = {stop_, server_, heartbeat_, message_};
    bool armed = false;
    bool beating = false;
    for (;;) {
      const uint32_t wait_ms =
          seconds_.load() * 1000 + (beating ? 0 : GuardWatchdog::kStartGraceMs);
      const DWORD woke = WaitForMultipleObjects(4, objects, FALSE, armed ? wait_ms : INFINITE);
      if (woke == WAIT_OBJECT_0 + 2 || woke == WAIT_OBJECT_0 + 3) {
        armed = true;
        beating = beating || woke == WAIT_OBJECT_0 + 2;
        continue;
      }
      if (woke != WAIT_TIMEOUT) return;  // stopped, the server ended, or the wait failed
      std::lock_guard<std::mutex> lock(mu_);
      waited_ms_.store(wait_ms);
      // The handle is the server's own, so no other process of a reused id is hit.
      if (!finished_) ended_ = TerminateProcess(server_, kWatchdogExitCode) != 0;
      return;
    }
  }

  HANDLE heartbeat_;
  HANDLE server_;
  HANDLE stop_;
  HANDLE message_;  // set by the reader for each message
  std::atomic<uint32_t> seconds_{kDefaultWatchdogS};
  std::atomic<uint32_t> waited_ms_{0};
  std::mutex mu_;
  bool finished_ = false;
  bool ended_ = false;
  std::thread thread_;  // last: it starts once everything else is set
};

}  // namespace

bool Guard::Start(const std::vector<FailsafeValue>& values, std::string* error) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &attributes, 0)) {
    *error = SystemError("CreatePipe", GetLastError());
    return false;
  }
  // Auto-reset: each heartbeat wakes the watchdog once.
  const HANDLE heartbeat = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (heartbeat == nullptr) {
    *error = SystemError("CreateEvent", GetLastError());
    CloseHandle(read_end);
    CloseHandle(write_end);
    return false;
  }
  // Only the read end goes to the guard: a guard that held the write end would never see the
  // server's end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // The guard waits on the event and sets it itself for each message on the pipe.
  const HANDLE beat_copy = InheritableCopy(heartbeat, SYNCHRONIZE | EVENT_MODIFY_STATE);
  const HANDLE self_copy =
      beat_copy == nullptr ? nullptr : InheritableCopy(GetCurrentProcess(), kServerAccess);
  const DWORD copy_error = GetLastError();
  const HANDLE err = InheritableStandardError();

  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = GetCommandLineW();
  command.push_back(L'\0');
  wchar_t note[128];
  std::swprintf(note, 128, L"%" PRIuPTR L" %lu %" PRIuPTR L" %" PRIuPTR,
                reinterpret_cast<uintptr_t>(read_end), GetCurrentProcessId(),
                reinterpret_cast<uintptr_t>(beat_copy), reinterpret_cast<uintptr_t>(self_copy));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (err != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = err;
    startup.hStdError = err;
  }
  // The guard inherits these handles and no others. Whatever else of the server's is
  // inheritable at this moment stays with the server: a guard started again by a running server
  // would otherwise hold its listening socket and its connections (sockets are inheritable):
  // closing the listening socket in the server then does not end the accept under way, and the
  // server's stop would wait for that accept for as long as the guard lives.
  HANDLE inherited[4] = {read_end, beat_copy, self_copy, err};
  const size_t inherited_count = err != nullptr ? 4 : 3;
  InheritedHandles list(inherited, inherited_count);
  STARTUPINFOEXW startup_ex{};
  startup_ex.StartupInfo = startup;
  startup_ex.StartupInfo.cb = sizeof startup_ex;
  startup_ex.lpAttributeList = list.attributes();
  PROCESS_INFORMATION process{};
  auto spawn = [&](DWORD flags) {
    return CreateProcessW(program, command.data(), nullptr, nullptr, TRUE,
                          flags | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                              EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup_ex.StartupInfo, &process) != 0;
  };
  bool started = false;
  DWORD code = ERROR_SUCCESS;
  if (beat_copy == nullptr || self_copy == nullptr) {
    code = copy_error;
  } else if (list.attributes() == nullptr) {
    code = list.error();
  } else if (length == 0 || length == MAX_PATH) {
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
  CloseIfOpen(err);
  CloseIfOpen(beat_copy);
  CloseIfOpen(self_copy);
  if (!started) {
    CloseHandle(write_end);
    CloseHandle(heartbeat);
    *error = SystemError(beat_copy == nullptr || self_copy == nullptr ? "DuplicateHandle"
                         : list.attributes() == nullptr                 ? "UpdateProcThreadAttribute"
                                                                        : "CreateProcess",
                         code);
    return false;
  }
  CloseHandle(process.hThread);
  pipe_ = reinterpret_cast<intptr_t>(write_end);
  process_ = reinterpret_cast<intptr_t>(process.hProcess);
  heartbeat_ = reinterpret_cast<intptr_t>(heartbeat);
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

// Setting an event never waits, whatever the guard does.
void Guard::Heartbeat() {
  if (pipe_ != kNoPipe) SetEvent(reinterpret_cast<HANDLE>(heartbeat_));
}

void Guard::Done() {
  if (pipe_ == kNoPipe) return;
  Send(pipe_, GuardMessage::kDone, {});
  CloseHandle(reinterpret_cast<HANDLE>(pipe_));
  CloseHandle(reinterpret_cast<HANDLE>(heartbeat_));
  pipe_ = kNoPipe;
  WaitForSingleObject(reinterpret_cast<HANDLE>(process_), kGuardEndWaitMs);
  CloseHandle(reinterpret_cast<HANDLE>(process_));
}

Guard::~Guard() {
  // Without Done the guard writes the values itself once the pipe closes.
  if (pipe_ != kNoPipe) {
    CloseHandle(reinterpret_cast<HANDLE>(pipe_));
    CloseHandle(reinterpret_cast<HANDLE>(heartbeat_));
    WaitForSingleObject(reinterpret_cast<HANDLE>(process_), kGuardEndWaitMs);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
}

bool Guard::Alive() {
  if (pipe_ == kNoPipe) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT) return true;
  CloseHandle(reinterpret_cast<HANDLE>(pipe_));  // it is gone: a new guard gets a new pipe
  CloseHandle(reinterpret_cast<HANDLE>(heartbeat_));
  CloseHandle(reinterpret_cast<HANDLE>(process_));
  pipe_ = kNoPipe;
  return false;
}

bool IsGuardProcess() { return GetEnvironmentVariableW(kGuardVariable, nullptr, 0) != 0; }

int RunGuardProcess(FILE* err) {
  // No console events: the guard must outlive a server ended by them.
  SetConsoleCtrlHandler(nullptr, TRUE);
  wchar_t note[128] = {};
  const DWORD length = GetEnvironmentVariableW(kGuardVariable, note, 128);
  SetEnvironmentVariableW(kGuardVariable, nullptr);
  uintptr_t pipe_handle = 0;
  unsigned long server_id = 0;
  uintptr_t beat_handle = 0;
  uintptr_t server_handle = 0;
  if (length == 0 || length >= 128 ||
      std::swscanf(note, L"%" SCNuPTR L" %lu %" SCNuPTR L" %" SCNuPTR, &pipe_handle, &server_id,
                   &beat_handle, &server_handle) != 4) {
    std::fprintf(err, "telvmon guard: no pipe to the server in %ls\n", kGuardVariable);
    return 2;
  }
  const HANDLE pipe = reinterpret_cast<HANDLE>(pipe_handle);
  const HANDLE heartbeat = reinterpret_cast<HANDLE>(beat_handle);
  const HANDLE server = reinterpret_cast<HANDLE>(server_handle);
  std::vector<FailsafeValue> values;
  bool done = false;
  bool ended = false;
  uint32_t waited_ms = 0;
  {
    Watchdog watchdog(heartbeat, server);
    GuardWatchdog time;  // the server's `watchdog`, which it sends before its values
    done = WaitForServer(
        [pipe, &watchdog, &time](uint8_t* buffer, size_t size) -> size_t {
          watchdog.SetSeconds(time.seconds);  // as the messages read so far set it
          DWORD read = 0;
          if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
          watchdog.Message();
          return read;
        },
        &values, &time);
    watchdog.Stop();
    ended = watchdog.ended();
    waited_ms = watchdog.waited_ms();
  }
  CloseHandle(pipe);
  CloseHandle(heartbeat);
  if (done) {
    CloseHandle(server);
    return 0;
  }
  // A server the watchdog ended lets go of the adapter once it has ended.
  if (ended) WaitForSingleObject(server, kAdapterWaitMs);
  CloseHandle(server);
  // The values first, the words after: the standard error shared with the server may be a pipe
  // that nobody drains.
  std::vector<FailsafeLine> lines;
  const bool ok = WriteFailsafeValues(values, kAdapterWaitMs, &lines);
  if (ended)
    std::fprintf(err,
                 "telvmon guard: the server (process %lu) sent no heartbeat for %u ms; ended "
                 "it\n",
                 server_id, waited_ms);
  std::fprintf(err,
               "telvmon guard: the server (process %lu) ended without writing the fail-safe "
               "values; wrote them\n",
               server_id);
  PrintFailsafeLines(lines, err, err);
  return ok ? 0 : 1;
}

}  // namespace telvmon
