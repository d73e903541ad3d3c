// What telvmon needs of the operating system beyond standard C++: signals, terminals, local time,
// the environment and replacing a file in one step. system_posix.cpp is the POSIX version; the
// rest of telvmon is portable C++.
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

// The platform's default configuration file.
std::string DefaultConfigPath();

bool FileExists(const std::string& path);

// Writes `text` to a new file beside `path`, flushes it to the disk, then renames it over
// `path`, so that readers see the old file or the new one, never a part. Keeps the old file's
// permissions; creates the folder when it is missing.
bool ReplaceFile(const std::string& path, const std::string& text, std::string* error);

// Sets an environment variable for this process and the library in it.
void SetEnvironment(const char* name, const std::string& value);

}  // namespace telvmon
