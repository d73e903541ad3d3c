#include "commands/service_command.h"

#include <filesystem>
#include <string>

#include "base/format.h"
#include "commands/serve_command.h"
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

// The service's lines go to telvmon.log beside the default configuration file
// (%ProgramData%\telv\), appended to; a service has no console.
FILE* OpenServiceLog() {
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(DefaultConfigPath()).parent_path();
  std::filesystem::create_directories(folder, ignored);
  return std::fopen((folder / "telvmon.log").string().c_str(), "a");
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
    case ServiceAction::kInstall:
      ok = InstallService(
          {ServiceArguments(options, "service run"), ServiceArguments(options, "failsafe")}, &note,
          &error);
      break;
    case ServiceAction::kUninstall:
      ok = UninstallService(&note, &error);
      break;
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
      FILE* log = OpenServiceLog();
      FILE* lines = log != nullptr ? log : err;
      const int status =
          RunUnderServiceManager([&] { return RunServe(options, config, lines, lines); }, &error);
      if (log != nullptr) std::fclose(log);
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
