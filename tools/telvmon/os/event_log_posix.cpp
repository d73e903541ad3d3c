// The POSIX version of event_log.h: serve's lines go to its streams (the journal under systemd);
// there is no event log of the system to register with.
#include "os/event_log.h"

namespace telvmon {
namespace {
constexpr char kNoEventLog[] = "there is no event log on this system";
}  // namespace

bool AddEventSource(std::string* error) {
  *error = kNoEventLog;
  return false;
}
bool RemoveEventSource(std::string* error) {
  *error = kNoEventLog;
  return false;
}
LogSink OpenEventLogSink(const LogSink& /*fallback*/, std::string* why_not) {
  *why_not = kNoEventLog;
  return {};
}

}  // namespace telvmon
