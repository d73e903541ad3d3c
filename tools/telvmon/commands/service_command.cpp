#include "commands/service_command.h"

#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "commands/serve_command.h"
#include "os/event_log.h"
#include "os/rotating_file.h"
#include "os/service.h"
#include "os/system.h"

namespace telvmon {
namespace {

// An argument of a service's command line, quoted when it holds a space or a quote.
std::string Argument(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The service's lines: events of the source "telvmon" in the Application event log; where the
// event log cannot be used (the source not registered, or not opened), telvmon.log beside the
// default configuration file (%ProgramData%\telv\), rotated at 1 MB with three older files
// kept. The file also takes the lines that the event log refuses. The first line in the file
// says why the event log is not used. Called before serve's log starts its thread: the sink is
// used by no other thread yet.
LogSink ServiceLogSink() {
  const std::filesystem::path folder = std::filesystem::path(DefaultConfigPath()).parent_path();
  LogSink file = RotatingFileSink(std::make_shared<RotatingFile>(
      folder / "telvmon.log", RotatingFile::kDefaultMaxBytes, RotatingFile::kDefaultKeep));
  std::string why_not;
  LogSink events = OpenEventLogSink(file, &why_not);
  if (events) return events;
  file(LogLevel::kWarning,
       "telvmon service: the event log is not used (" + why_not + "); the lines go to this file");
  return file;
}

}  // namespace

std::string ServiceArguments(const Options& options, const char* command) {
  std::string text;
  if (!options.config_path.empty())
    text += "--config " + Argument(AbsolutePath(options.config_path)) + " ";
  if (options.simulate) text += "--simulate ";
  if (!options.adapter.empty()) text += "--adapter " + Argument(options.adapter) + " ";
  for (int c = 0; c < options.chip_count; ++c) text += "--chip " + Hex(options.chips[c]) + " ";
  return text + command;
}

int RunServiceCommand(const Options& options, const Config& config, FILE* out, FILE* err) {
  std::string note;
  std::string error;
  bool ok = false;
  switch (options.service_action) {
    case ServiceAction::kInstall: {
      ok = InstallService(
          {ServiceArguments(options, "service run"), ServiceArguments(options, "failsafe")}, &note,
          &error);
      std::string source_error;
      if (ok && AddEventSource(&source_error))
        note += "\nregistered the event log source 'telvmon' (Application log)";
      else if (ok)
        note += "\nwarning: the event log source 'telvmon' is not registered: " + source_error +
                "; the service's lines go to telvmon.log in " +
                std::filesystem::path(DefaultConfigPath()).parent_path().string();
      break;
    }
    case ServiceAction::kUninstall: {
      ok = UninstallService(&note, &error);
      std::string source_error;
      if (ok && RemoveEventSource(&source_error))
        note += "\nremoved the event log source 'telvmon'";
      else if (ok)
        note += "\nwarning: the event log source 'telvmon' is left: " + source_error;
      break;
    }
    case ServiceAction::kStart:
      ok = StartTheService(&note, &error);
      break;
    case ServiceAction::kStop:
      ok = StopTheService(&note, &error);
      break;
    case ServiceAction::kReload:
      ok = ReloadTheService(&note, &error);
      break;
    case ServiceAction::kRun: {
      const int status = RunUnderServiceManager(
          [&] { return RunServe(options, config, ServiceLogSink()); }, &error);
      if (error.empty()) return status;
      break;
    }
  }
  if (!ok) {
    std::fprintf(err, "telvmon service: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(out, "telvmon service: %s\n", note.c_str());
  return 0;
}

}  // namespace telvmon
