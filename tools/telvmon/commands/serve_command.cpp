#include "commands/serve_command.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "chips/chip_session.h"
#include "commands/chosen_chips.h"
#include "commands/monitor.h"
#include "commands/reload_gate.h"
#include "control/controller.h"
#include "control/failsafe_write.h"
#include "control/guard.h"
#include "control/session_port.h"
#include "os/async_log.h"
#include "os/notify.h"
#include "os/service.h"
#include "os/system.h"
#include "serve/http_server.h"
#include "serve/snapshot_cache.h"

namespace telvmon {
namespace {

constexpr uint32_t kPollMs = 100;
// How long a stop waits for the bus owner's pass to finish; its bus call may never return.
constexpr uint32_t kOwnerStopMs = 1000;
// How long a stop that leaves a wedged owner behind waits for the log's last lines.
constexpr uint32_t kLastLinesMs = 500;
// The exit status of a stop that left the fail-safe values to the guard.
constexpr int kLeftToGuard = 1;

// Every line of serve goes through the log: its callers, the bus owner among them, never wait
// for a reader of stderr. Problems are errors unless told otherwise: a warning is a setting not
// taken up while serve goes on as it was.
void ReportLines(const std::vector<std::string>& lines, AsyncLog* log,
                 LogLevel level = LogLevel::kError) {
  for (const std::string& line : lines) log->Write(level, "telvmon serve: " + line);
}

void ReportProblems(const ChipSession& session, AsyncLog* log) {
  ReportLines(session.problems(), log);
}

void ReportEvents(ChipSession* session, AsyncLog* log) { ReportLines(session->TakeEvents(), log); }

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
                           AsyncLog* log) {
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
    std::string line;
    if (s.after == s.in_force)
      Appendf(&line, "%s: %s is back to the value in force", after.path.c_str(), s.key);
    else
      Appendf(&line,
              "%s: %s changed to '%s'; not applied: it takes effect when the server is restarted",
              after.path.c_str(), s.key, s.after.c_str());
    ReportLines({line}, log, LogLevel::kWarning);
  }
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
  AsyncLog* log;
  ~EndControl() {
    const bool all = controller->FailSafeAll();
    ReportStopStep(StopStep::kFailsafeWritten);
    ReportLines(controller->TakeEvents(), log);
    if (all) guard->Done();
  }
};

// The keeper thread's side of serve: from the first snapshot on, the session, and with it every
// call of the library, belongs to that thread; it applies a reloaded configuration between two
// reads. The main thread only hands the parsed file over.
class Keeper {
 public:
  Keeper(ChipSession* session, Controller* controller, Guard* guard, ServiceNotifier* notifier,
         AsyncLog* log)
      : session_(session), controller_(controller), guard_(guard), notifier_(notifier), log_(log) {}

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
    const bool guarded = KeepGuard();
    snapshot.guard_up =
        static_cast<int8_t>(controller_->sections().empty() ? -1 : (guarded ? 1 : 0));
    // Without a guard nothing would write the fail-safe values if serve died: they are held.
    if (guarded) controller_->Step(&snapshot);
    // Every bus call of the pass has returned: the guard's and the service manager's watchdogs
    // start again. A pass stuck in a call sends neither, and they end serve.
    guard_->Heartbeat();
    notifier_->Alive();
    ReportEvents(session_, log_);
    ReportLines(controller_->TakeEvents(), log_);
    snapshot.log_dropped = static_cast<int64_t>(log_->dropped());
    return snapshot;
  }

  void set_guard_started(bool started) { guard_started_ = started; }

  // Hands a reloaded configuration over; the next pass applies it.
  void Hand(Config fresh) {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_ = std::move(fresh);
  }

 private:
  // The sections go first, so that a DAC whose control ends gets its fail-safe value before
  // the file's settings are written; only the settings that changed are written.
  void Apply(const Config& fresh) {
    std::vector<std::string> problems;
    controller_->Reconfigure(ServedSections(fresh, *session_, &problems),
                             session_->ChipsToWrite(fresh));
    guard_->SetWatchdog(fresh.watchdog_s);  // the running guard takes it, and any started later
    guard_->Update(FailsafeValues(controller_->sections()));
    ReportLines(problems, log_, LogLevel::kWarning);
    ReportLines(controller_->TakeEvents(), log_);
    session_->Apply(fresh);
    log_->Info("telvmon serve: configuration " + fresh.path + " applied");
    ReportProblems(*session_, log_);
  }

  // Sees that a guard runs whenever a DAC is controlled: one is started when a reload adds the
  // first section or when the guard has ended (an OOM kill, say); its loss is logged once. False
  // while control runs without a guard: the DACs are then held at their fail-safe values.
  bool KeepGuard() {
    const std::vector<FailsafeValue> values = FailsafeValues(controller_->sections());
    if (values.empty() || guard_->Alive()) return true;
    if (guard_started_ && !guard_lost_told_) {
      log_->Error(
          "telvmon serve: the guard process has ended; the controlled DACs are held at their "
          "fail-safe values until a new guard runs");
      guard_lost_told_ = true;
    }
    controller_->FailSafeAll();
    ReportLines(controller_->TakeEvents(), log_);
    std::string error;
    if (!guard_->Start(values, &error)) {
      if (!guard_error_told_) ReportLines({error}, log_);
      guard_error_told_ = true;
      return false;
    }
    if (guard_started_) log_->Info("telvmon serve: a new guard process runs");
    guard_started_ = true;
    guard_lost_told_ = guard_error_told_ = false;
    return true;
  }

  ChipSession* session_;
  Controller* controller_;
  Guard* guard_;
  ServiceNotifier* notifier_;
  AsyncLog* log_;
  bool guard_started_ = false;  // a guard was running before (its loss is worth a line)
  bool guard_lost_told_ = false;
  bool guard_error_told_ = false;
  std::mutex pending_mu_;
  std::optional<Config> pending_;
};

// Binds the server to --listen, else the configuration's `listen`, and starts it. False with
// the message when the address cannot be bound.
bool StartServer(HttpServer* server, const Options& options, const Config& config, AsyncLog* log) {
  const bool listen_from_file = options.listen == kDefaultListen && !config.listen.empty();
  const std::string listen = listen_from_file ? config.listen : options.listen;
  std::string error;
  if (!server->Bind(listen, &error)) {
    std::string line;
    if (listen_from_file)
      Appendf(&line, "%s:%d: listen: ", config.path.c_str(), config.listen_line);
    ReportLines({line + error}, log);
    return false;
  }
  server->Start();
  std::string line;
  Appendf(&line, "telvmon serve: listening on %s (port %d), GET /metrics and /json", listen.c_str(),
          server->port());
  log->Info(line);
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
void ReloadUntilStopped(const Config& config, Keeper* keeper, SnapshotCache* cache, AsyncLog* log) {
  Config loaded = config;  // the file as last read
  ReloadGate gate(config.path, ReloadClockMs());
  while (WaitReal(kPollMs)) {
    std::string text;
    bool readable = false;
    const ReloadGate::Verdict verdict =
        gate.Poll(TakeReloadRequest(), ReloadClockMs(), &text, &readable);
    if (verdict == ReloadGate::Verdict::kWait) continue;
    if (verdict == ReloadGate::Verdict::kUnchanged) {
      ReportLines({config.path + " is unchanged; nothing applied"}, log, LogLevel::kWarning);
      continue;
    }
    Config fresh;
    std::string error;
    if (readable ? !ParseConfig(text, config.path, &fresh, &error)
                 : !LoadConfig(config.path, false, &fresh, &error)) {
      ReportLines({"reload refused, keeping the settings in force: " + error}, log,
                  LogLevel::kWarning);
      continue;
    }
    ReportRestartSettings(loaded, fresh, config, log);
    loaded = fresh;
    keeper->Hand(std::move(fresh));
    cache->Invalidate();
  }
}

// An adapter that is not there yet (its module loaded later, a USB adapter plugged in later) is
// no reason to stop: said once, tried again every kRetryAdapterMs while /metrics shows the chips
// down.
void WaitForAdapter(const Options& options, ChipSession* session, AsyncLog* log) {
  session->set_open_retry_ms(kRetryAdapterMs);
  if (session->open_error() == 0) return;
  ReportLines({DeviceErrorText(session->open_error(), options.simulate) + "; tried again every " +
               std::to_string(kRetryAdapterMs / 1000) + " s"},
              log);
}

// Stops the keeper thread. One stuck in a bus call that does not return cannot be waited for:
// serve then ends at once, without writing the fail-safe values (they go through the same bus)
// and without telling the guard "done", so that the guard, which sees the pipe close, writes
// them.
void StopKeeper(SnapshotCache* cache, AsyncLog* log) {
  if (cache->StopWithin(kOwnerStopMs)) return;
  log->Error("telvmon serve: the bus owner has not finished its pass " +
             std::to_string(kOwnerStopMs) +
             " ms after the stop (a bus call that does not return); ending without it, the guard "
             "writes the fail-safe values");
  log->Flush(kLastLinesMs);
  std::_Exit(kLeftToGuard);
}

// serve with its log: the guard is forked first, before the log's thread exists.
int RunServeLogged(const Options& options, const Config& config, Guard* guard,
                   ServiceNotifier* notifier, AsyncLog* log) {
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (!ChipsNamed(options, config)) session.KeepPresent();
  WaitForAdapter(options, &session, log);
  std::vector<std::string> control_problems;
  Controller controller(ServedSections(config, session, &control_problems), SessionPort(&session));
  ReportLines(control_problems, log, LogLevel::kWarning);
  guard->Update(FailsafeValues(controller.sections()));
  EndControl end_control{&controller, guard, log};
  session.set_retry_ms(kRetryInitMs);
  ReportProblems(session, log);
  ReportEvents(&session, log);
  // The first snapshot waits for the sampler's first pass, as the monitor's first reading does,
  // so that no scrape ever sees the empty cache's zeros.
  if (!WaitReal(kFirstSampleMs)) return 0;

  Keeper keeper(&session, &controller, guard, notifier, log);
  keeper.set_guard_started(guard->Alive());
  SnapshotCache cache([&] { return keeper.Pass(); }, kSnapshotPeriodMs);
  cache.Start();
  while (!cache.WaitFirst(kPollMs)) {
    if (!StopRequested()) continue;
    StopKeeper(&cache, log);
    return 0;
  }
  HttpServer server([&] { return cache.Get(); });
  server.set_log([log](const std::string& line) { ReportLines({line}, log); });
  if (!StartServer(&server, options, config, log)) {
    StopKeeper(&cache, log);
    return 1;
  }
  notifier->Ready();
  ReloadUntilStopped(config, &keeper, &cache, log);
  notifier->Stopping();
  server.Stop();
  StopKeeper(&cache, log);
  ReportStopStep(StopStep::kServerClosed);
  log->Info("telvmon serve: stopped after " + std::to_string(server.requests()) + " requests");
  return 0;
}

}  // namespace

int RunServe(const Options& options, const Config& config, const LogSink& sink) {
  // Before any thread: the notifier reads the environment.
  ServiceNotifier notifier;
  Guard guard;
  guard.SetWatchdog(config.watchdog_s);
  std::string guard_error;
  if (!config.control.empty() && !guard.Start(FailsafeValues(config.control), &guard_error))
    guard_error = "telvmon serve: " + guard_error;
  AsyncLog log(sink);
  if (!guard_error.empty()) log.Error(guard_error);
  const int status = RunServeLogged(options, config, &guard, &notifier, &log);
  ReportStopStep(StopStep::kChipsReleased);  // the session, and with it the chips, is gone
  return status;
}

int RunServe(const Options& options, const Config& config, FILE* out, FILE* err) {
  return RunServe(options, config, StreamSink(out, err));
}

}  // namespace telvmon
