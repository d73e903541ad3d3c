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

// Waits `ms` milliseconds in short steps; false when a stop was requested during the wait.
bool WaitReal(uint32_t ms);

bool IsTerminal(FILE* file);

// True when nobody will read `file` any more: the reading end of its pipe has been closed.
bool OutputClosed(FILE* file);

// The platform's default configuration file.
std::string DefaultConfigPath();

bool FileExists(const std::string& path);

// Writes `text` to a new file beside `path`, flushes it to the disk, then renames it over
// `path`, so that readers see the old file or the new one, never a part. Keeps the old file's
// permissions; creates the folder when it is missing.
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
