#include "serve/serve.h"

#include <mutex>
#include <optional>

#include "chips/chip_session.h"
#include "commands/monitor.h"
#include "control/controller.h"
#include "control/failsafe_write.h"
#include "control/guard.h"
#include "control/session_port.h"
#include "platform/system.h"
#include "serve/http_server.h"
#include "serve/snapshot_cache.h"

namespace telvmon {
namespace {

constexpr uint32_t kPollMs = 100;

void ReportProblems(const ChipSession& session, FILE* err) {
  for (const std::string& problem : session.problems())
    std::fprintf(err, "telvmon serve: %s\n", problem.c_str());
  std::fflush(err);
}

void ReportEvents(ChipSession* session, FILE* err) {
  for (const std::string& event : session->TakeEvents())
    std::fprintf(err, "telvmon serve: %s\n", event.c_str());
  std::fflush(err);
}

std::string ChipsText(const std::vector<uint8_t>& chips) {
  if (chips.empty()) return "all four";
  std::string text;
  for (const uint8_t chip : chips) {
    char one[8];
    std::snprintf(one, sizeof one, "%s0x%02x", text.empty() ? "" : ", ", chip);
    text += one;
  }
  return text;
}

// The settings that only a start takes up: the server keeps its address, its chips and its
// adapter until it is restarted, and says so once for each change of the file.
void ReportRestartSettings(const Config& before, const Config& after, const Config& in_force,
                           FILE* err) {
  struct Setting {
    const char* key;
    std::string before, after, in_force;
  };
  const Setting settings[] = {
      {"listen", before.listen, after.listen, in_force.listen},
      {"chips", ChipsText(before.chips), ChipsText(after.chips), ChipsText(in_force.chips)},
      {"adapter", before.adapter, after.adapter, in_force.adapter},
  };
  for (const Setting& s : settings) {
    if (s.before == s.after) continue;
    if (s.after == s.in_force)
      std::fprintf(err, "telvmon serve: %s: %s is back to the value in force\n", after.path.c_str(),
                   s.key);
    else
      std::fprintf(err,
                   "telvmon serve: %s: %s changed to '%s'; not applied: it takes effect when the "
                   "server is restarted\n",
                   after.path.c_str(), s.key, s.after.c_str());
  }
  std::fflush(err);
}

void ReportLines(const std::vector<std::string>& lines, FILE* err) {
  for (const std::string& line : lines) std::fprintf(err, "telvmon serve: %s\n", line.c_str());
  std::fflush(err);
}

// The control sections whose DAC and source are chips of this server; the others are reported.
std::vector<ControlSection> ServedSections(const Config& config, const ChipSession& session,
                                           std::vector<std::string>* problems) {
  std::vector<ControlSection> served;
  const auto used = [&](uint8_t chip) {
    for (const uint8_t c : session.chips())
      if (c == chip) return true;
    return false;
  };
  for (const ControlSection& section : config.control) {
    // A source this server does not read is a doubt: the DAC stays at its fail-safe value.
    for (const uint8_t source : section.sources) {
      if (used(source) || !used(section.chip)) continue;
      char line[200];
      std::snprintf(line, sizeof line,
                    "%s:%d: control.0x%02x: source 0x%02x is not among this server's chips; the "
                    "DAC stays at its fail-safe value",
                    config.path.c_str(), section.source_line, section.chip, source);
      problems->push_back(line);
    }
    if (used(section.chip)) {
      served.push_back(section);
      continue;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s:%d: control.0x%02x: chip 0x%02x is not among this server's chips; its DAC "
                  "is not controlled",
                  config.path.c_str(), section.line, section.chip, section.chip);
    problems->push_back(line);
  }
  return served;
}

// Control ends with every return from RunServe: after the keeper has stopped and before the
// chips are released, every driven DAC gets its fail-safe value; the guard learns that it need
// not write them.
struct EndControl {
  Controller* controller;
  Guard* guard;
  FILE* err;
  ~EndControl() {
    const bool all = controller->FailSafeAll();
    ReportLines(controller->TakeEvents(), err);
    if (all) guard->Done();
  }
};

}  // namespace

int RunServe(const Options& options, const Config& config, FILE* out, FILE* err) {
  // The guard comes first: before the adapter is opened and before any thread starts.
  Guard guard;
  if (!config.control.empty()) {
    std::string error;
    if (!guard.Start(FailsafeValues(config.control), &error))
      std::fprintf(err, "telvmon serve: %s\n", error.c_str());
  }
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (session.open_error() != 0) {
    std::fprintf(err, "telvmon serve: %s\n",
                 DeviceErrorText(session.open_error(), options.simulate).c_str());
    guard.Done();  // nothing was driven
    return 1;
  }
  std::vector<std::string> control_problems;
  Controller controller(ServedSections(config, session, &control_problems), SessionPort(&session));
  ReportLines(control_problems, err);
  guard.Update(FailsafeValues(controller.sections()));
  EndControl end_control{&controller, &guard, err};
  session.set_retry_ms(kRetryInitMs);
  ReportProblems(session, err);
  ReportEvents(&session, err);
  // The first snapshot waits for the sampler's first pass, as the monitor's first reading does,
  // so that no scrape ever sees the empty cache's zeros.
  if (!WaitReal(kFirstSampleMs)) return 0;

  // From here on the session, and with it every call of the library, belongs to the keeper
  // thread: it applies a reloaded configuration between two reads. The main thread only hands
  // the parsed file over.
  std::mutex pending_mu;
  std::optional<Config> pending;
  SnapshotCache cache(
      [&] {
        std::optional<Config> fresh;
        {
          std::lock_guard<std::mutex> lock(pending_mu);
          fresh.swap(pending);
        }
        if (fresh) {
          std::vector<std::string> problems;
          controller.Reconfigure(ServedSections(*fresh, session, &problems));
          guard.Update(FailsafeValues(controller.sections()));
          ReportLines(problems, err);
          ReportLines(controller.TakeEvents(), err);
          session.Apply(*fresh);
          std::fprintf(out, "telvmon serve: configuration %s applied\n", fresh->path.c_str());
          std::fflush(out);
          ReportProblems(session, err);
        }
        Snapshot snapshot = session.Read();
        controller.Step(&snapshot);
        ReportEvents(&session, err);
        ReportLines(controller.TakeEvents(), err);
        return snapshot;
      },
      kSnapshotPeriodMs);
  cache.Start();
  while (!cache.WaitFirst(kPollMs))
    if (StopRequested()) return 0;

  HttpServer server([&] { return cache.Get(); });
  const bool listen_from_file = options.listen == kDefaultListen && !config.listen.empty();
  const std::string listen = listen_from_file ? config.listen : options.listen;
  std::string error;
  if (!server.Bind(listen, &error)) {
    if (listen_from_file)
      std::fprintf(err, "telvmon serve: %s:%d: listen: %s\n", config.path.c_str(),
                   config.listen_line, error.c_str());
    else
      std::fprintf(err, "telvmon serve: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  std::fprintf(out, "telvmon serve: listening on %s (port %d), GET /metrics and /json\n",
               listen.c_str(), server.port());
  std::fflush(out);

  Config loaded = config;  // the file as last read
  while (WaitReal(kPollMs)) {
    if (!TakeReloadRequest()) continue;
    Config fresh;
    if (!LoadConfig(config.path, false, &fresh, &error)) {
      std::fprintf(err, "telvmon serve: reload refused, keeping the settings in force: %s\n",
                   error.c_str());
      std::fflush(err);
      continue;
    }
    ReportRestartSettings(loaded, fresh, config, err);
    loaded = fresh;
    {
      std::lock_guard<std::mutex> lock(pending_mu);
      pending = std::move(fresh);
    }
    cache.Invalidate();
  }
  server.Stop();
  cache.Stop();
  std::fprintf(out, "telvmon serve: stopped after %llu requests\n",
               static_cast<unsigned long long>(server.requests()));
  return 0;
}

}  // namespace telvmon
