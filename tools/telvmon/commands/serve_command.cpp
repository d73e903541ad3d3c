#include "commands/serve_command.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "chips/chip_session.h"
#include "commands/chosen_chips.h"
#include "commands/monitor.h"
#include "commands/reload_gate.h"
#include "control/controller.h"
#include "control/failsafe_write.h"
#include "control/guard.h"
#include "control/session_port.h"
#include "os/system.h"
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

// The keeper thread's side of serve: from the first snapshot on, the session, and with it every
// call of the library, belongs to that thread; it applies a reloaded configuration between two
// reads. The main thread only hands the parsed file over.
class Keeper {
 public:
  Keeper(ChipSession* session, Controller* controller, Guard* guard, FILE* out, FILE* err)
      : session_(session), controller_(controller), guard_(guard), out_(out), err_(err) {}

  // One pass: a configuration handed over is applied first, then the chips are read and the
  // fan control steps on what was read.
  Snapshot Pass() {
    std::optional<Config> fresh;
    {
      std::lock_guard<std::mutex> lock(pending_mu_);
      fresh.swap(pending_);
    }
    if (fresh) Apply(*fresh);
    Snapshot snapshot = session_->Read();
    controller_->Step(&snapshot);
    ReportEvents(session_, err_);
    ReportLines(controller_->TakeEvents(), err_);
    return snapshot;
  }

  // Hands a reloaded configuration over; the next pass applies it.
  void Hand(Config fresh) {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_ = std::move(fresh);
  }

 private:
  void Apply(const Config& fresh) {
    std::vector<std::string> problems;
    controller_->Reconfigure(ServedSections(fresh, *session_, &problems));
    guard_->Update(FailsafeValues(controller_->sections()));
    ReportLines(problems, err_);
    ReportLines(controller_->TakeEvents(), err_);
    session_->Apply(fresh);
    std::fprintf(out_, "telvmon serve: configuration %s applied\n", fresh.path.c_str());
    std::fflush(out_);
    ReportProblems(*session_, err_);
  }

  ChipSession* session_;
  Controller* controller_;
  Guard* guard_;
  FILE* out_;
  FILE* err_;
  std::mutex pending_mu_;
  std::optional<Config> pending_;
};

// The guard comes first: before the adapter is opened and before any thread starts.
void StartGuard(const Config& config, Guard* guard, FILE* err) {
  if (config.control.empty()) return;
  std::string error;
  if (!guard->Start(FailsafeValues(config.control), &error))
    std::fprintf(err, "telvmon serve: %s\n", error.c_str());
}

// Binds the server to --listen, else the configuration's `listen`, and starts it. False with
// the message when the address cannot be bound.
bool StartServer(HttpServer* server, const Options& options, const Config& config, FILE* out,
                 FILE* err) {
  const bool listen_from_file = options.listen == kDefaultListen && !config.listen.empty();
  const std::string listen = listen_from_file ? config.listen : options.listen;
  std::string error;
  if (!server->Bind(listen, &error)) {
    if (listen_from_file)
      std::fprintf(err, "telvmon serve: %s:%d: listen: %s\n", config.path.c_str(),
                   config.listen_line, error.c_str());
    else
      std::fprintf(err, "telvmon serve: %s\n", error.c_str());
    return false;
  }
  server->Start();
  std::fprintf(out, "telvmon serve: listening on %s (port %d), GET /metrics and /json\n",
               listen.c_str(), server->port());
  std::fflush(out);
  return true;
}

int64_t ReloadClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The main thread until a stop is requested: SIGHUPs go through the reload gate (coalesced, a
// stable file, unchanged content not applied again); what parses is handed to the keeper; a file
// that does not parse is refused and the settings in force stay.
void ReloadUntilStopped(const Config& config, Keeper* keeper, SnapshotCache* cache, FILE* err) {
  Config loaded = config;  // the file as last read
  ReloadGate gate(config.path, ReloadClockMs());
  while (WaitReal(kPollMs)) {
    std::string text;
    bool readable = false;
    const ReloadGate::Verdict verdict =
        gate.Poll(TakeReloadRequest(), ReloadClockMs(), &text, &readable);
    if (verdict == ReloadGate::Verdict::kWait) continue;
    if (verdict == ReloadGate::Verdict::kUnchanged) {
      std::fprintf(err, "telvmon serve: %s is unchanged; nothing applied\n", config.path.c_str());
      std::fflush(err);
      continue;
    }
    Config fresh;
    std::string error;
    if (readable ? !ParseConfig(text, config.path, &fresh, &error)
                 : !LoadConfig(config.path, false, &fresh, &error)) {
      std::fprintf(err, "telvmon serve: reload refused, keeping the settings in force: %s\n",
                   error.c_str());
      std::fflush(err);
      continue;
    }
    ReportRestartSettings(loaded, fresh, config, err);
    loaded = fresh;
    keeper->Hand(std::move(fresh));
    cache->Invalidate();
  }
}

// An adapter that is not there yet (its module loaded later, a USB adapter plugged in later) is
// no reason to stop: said once, tried again every kRetryAdapterMs while /metrics shows the chips
// down.
void WaitForAdapter(const Options& options, ChipSession* session, FILE* err) {
  session->set_open_retry_ms(kRetryAdapterMs);
  if (session->open_error() == 0) return;
  std::fprintf(err, "telvmon serve: %s; tried again every %u s\n",
               DeviceErrorText(session->open_error(), options.simulate).c_str(),
               kRetryAdapterMs / 1000);
  std::fflush(err);
}

}  // namespace

int RunServe(const Options& options, const Config& config, FILE* out, FILE* err) {
  Guard guard;
  StartGuard(config, &guard, err);
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (!ChipsNamed(options, config)) session.KeepPresent();
  WaitForAdapter(options, &session, err);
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

  Keeper keeper(&session, &controller, &guard, out, err);
  SnapshotCache cache([&] { return keeper.Pass(); }, kSnapshotPeriodMs);
  cache.Start();
  while (!cache.WaitFirst(kPollMs))
    if (StopRequested()) return 0;
  HttpServer server([&] { return cache.Get(); });
  server.set_log([err](const std::string& line) { ReportLines({line}, err); });
  if (!StartServer(&server, options, config, out, err)) return 1;
  ReloadUntilStopped(config, &keeper, &cache, err);
  server.Stop();
  cache.Stop();
  std::fprintf(out, "telvmon serve: stopped after %llu requests\n",
               static_cast<unsigned long long>(server.requests()));
  return 0;
}

}  // namespace telvmon
