// The service's lines in the system's event log: the source "telvmon" of the Application log,
// registered when the service is installed and removed with it. event_log_windows.cpp is the
// Windows version; elsewhere (event_log_posix.cpp) there is no such log and every call says so.
#pragma once

#include <string>

#include "os/async_log.h"

namespace telvmon {

// The source's registration, under HKLM (an administrator's): the message file is the program
// itself (its message table shows each line as it was written), for the three types of event.
// False with the reason in `error`.
bool AddEventSource(std::string* error);
// Removes the registration; a source that is not registered is no failure.
bool RemoveEventSource(std::string* error);

// A sink that reports each line as an event of the source, its type from the line's severity
// (information, warning, error). Empty, with the reason in `why_not`, when the source is not
// registered or does not open. A line that the event log refuses is handed to `fallback`, with
// one line before it that says why.
LogSink OpenEventLogSink(const LogSink& fallback, std::string* why_not);

}  // namespace telvmon
