// What telvmon needs of the operating system beyond standard C++: signals, terminals, local time,
// the environment, replacing a file in one step, the library and the words for its adapter.
// system_posix.cpp is the POSIX version, system_windows.cpp the Windows one; the rest of telvmon
// is portable C++.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace telvmon {

// Ctrl-C and SIGTERM ask the program to stop; SIGHUP asks `serve` to reload its configuration.
void InstallSignalHandlers();
bool StopRequested();
// True once for each reload request since the last call.
bool TakeReloadRequest();
// The same requests raised by other means than a signal (the Windows service manager's STOP and
// PARAMCHANGE); safe to call from any thread.
void RequestStop();
void RequestReload();

// Waits `ms` milliseconds in short steps; false when a stop was requested during the wait.
bool WaitReal(uint32_t ms);

bool IsTerminal(FILE* file);

// Makes each line of stdout leave at its newline, even into a pipe or a file, so that stdout and
// stderr (unbuffered) sent into one pipe keep the order their lines were written in.
void KeepOutputsInOrder();

// True when text is shown as UTF-8: the user's locale's character set (LC_ALL, LC_CTYPE, LANG)
// on POSIX, the console's output code page on Windows. The program's own locale stays "C".
bool OutputIsUtf8();

// The local time of a snapshot, "2026-12-15 07:01:02 UTC".
std::string LocalTimeText(int64_t time_ms);

// True when nobody will read `file` any more: the reading end of its pipe has been closed.
bool OutputClosed(FILE* file);

// The platform's default configuration file.
std::string DefaultConfigPath();

bool FileExists(const std::string& path);

// Reads a configuration file: only a regular file of at most `max_bytes`, checked on the opened
// file, which is opened without blocking (a FIFO never holds the caller up). False with a
// message otherwise; `missing` is set when the file does not exist.
bool ReadConfigFile(const std::string& path, uint64_t max_bytes, std::string* text, bool* missing,
                    std::string* error);

// Writes `text` to a new file beside `path` (beside the file a symbolic link names, which stays a
// link), flushes it to the disk, renames it over the old one and flushes the folder, so that
// readers see the old file or the new one, never a part, also after a power cut. The new file
// keeps the old one's owner, group and mode. The temporary file is removed on every failure;
// one left by a killed run has a name of its own and is removed by a later run. Never creates a
// folder.
bool ReplaceFile(const std::string& path, const std::string& text, std::string* error);

// Makes the library ready before its first call. POSIX: it is linked in, nothing to do. Windows:
// binds telv.dll beside telvmon.exe, or with `simulate` telv_sim.dll. False with a message when it
// cannot.
bool BindLibrary(bool simulate, std::string* error);

// How this platform names the library's SMBus adapter in use, and what a failed open of it means.
struct AdapterWords {
  std::string path;     // "/dev/i2c-0" (the adapter chosen for this run), "\\.\SMB0"
  const char* missing;  // error 2, after the path: "does not exist (...)"
  const char* denied;   // error 5, the advice after "no permission to open PATH; "
  std::string refusal;  // why the adapter choice names no adapter; empty when it names one
};
AdapterWords Adapter();

// Sets an environment variable for this process and the library in it.
void SetEnvironment(const char* name, const std::string& value);

}  // namespace telvmon
