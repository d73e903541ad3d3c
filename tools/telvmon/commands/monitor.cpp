#include "commands/monitor.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "base/format.h"
#include "chips/chip_session.h"
#include "chips/simulate.h"
#include "commands/chosen_chips.h"
#include "os/adapters.h"
#include "os/diagnose.h"
#include "os/lock_holder.h"
#include "os/system.h"
#include "render/render.h"
#include "serve/remote.h"
#include "telv.h"

namespace telvmon {
namespace {

constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

bool Failed(const Snapshot& snapshot) {
  if (snapshot.open_error != 0) return true;
  for (const ChipSnapshot& chip : snapshot.chips)
    if (chip.result != 0) return true;
  return false;
}

void Frame(const Options& options, const Snapshot& snapshot, bool terminal, std::string* frame) {
  if (options.json) {
    RenderJson(snapshot, frame);
    return;
  }
  if (!options.watch) {
    RenderText(snapshot, options.raw, frame);
    return;
  }
  if (terminal) *frame += kClearScreen;
  if (options.raw) {
    *frame += "telvmon  " + LocalTimeText(snapshot.time_ms) + "\n\n";
    RenderText(snapshot, true, frame);
  } else {
    RenderTable(snapshot, frame);
    if (!terminal) *frame += "\n";
  }
  if (terminal) {
    char footer[96];
    std::snprintf(footer, sizeof footer, "\n! alarm    every %.1f s, Ctrl-C to stop\n",
                  options.interval_ms / 1000.0);
    *frame += footer;
  }
}

// Waits the interval in short steps, so that a closed output ends a --watch at once instead of
// at its next frame. False when a stop was asked for or the output was closed.
constexpr uint32_t kWaitStepMs = 100;
bool WaitOrClosed(WaitFunction wait, uint32_t ms, FILE* out) {
  for (uint32_t waited = 0; waited < ms; waited += kWaitStepMs) {
    if (OutputClosed(out)) return false;
    if (!wait(ms - waited < kWaitStepMs ? ms - waited : kWaitStepMs)) return false;
  }
  return !OutputClosed(out);
}

// Writes a frame. False when the output is gone: a reader that closed the pipe ends the run
// quietly, as `head` expects; any other write error is said.
bool Write(const std::string& frame, FILE* out, FILE* err, int* status) {
  errno = 0;
  std::fputs(frame.c_str(), out);
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  if (errno != EPIPE) {
    std::fprintf(err, "telvmon: cannot write the readings: %s\n",
                 std::generic_category().message(errno).c_str());
    *status = 1;
  }
  return false;
}

// Only the chips --chip names, in its order; a chip that the server does not read is an error.
void KeepChosenChips(const Options& options, Snapshot* snapshot) {
  if (options.chip_count == 0 || snapshot->open_error != 0) return;
  std::vector<ChipSnapshot> kept;
  for (int c = 0; c < options.chip_count; ++c) {
    const uint8_t addr = options.chips[c];
    ChipSnapshot chip = FailedChip(addr, TELV_ERROR_INVALID_PARAMETER);
    chip.failed_call = "--chip";
    chip.message = "the server does not read this chip";
    for (const ChipSnapshot& served : snapshot->chips)
      if (served.addr == addr) chip = served;
    kept.push_back(chip);
  }
  snapshot->chips = kept;
}

// Why the adapter could not be had: the open's words, who holds it, and what the server said.
std::string HeldText(const Options& options, const std::string& server_error) {
  std::string text = DeviceErrorText(kAdapterInUse, options.simulate);
  const std::string node = options.simulate ? SimulatedAdapterNode() : AdapterInUse();
  LockHolder holder;
  if (!node.empty() && FindLockHolder(node, &holder))
    Appendf(&text, "; held by pid %lld (%s)", static_cast<long long>(holder.pid),
            holder.command.empty() ? "command unknown" : holder.command.c_str());
  else
    text += "; the holding process could not be found";
  Appendf(&text, "; still held after %.0f s; no server answers: %s", kHeldAdapterWaitMs / 1000.0,
          server_error.c_str());
  return text;
}

}  // namespace

int FailWithoutReadings(bool json, const std::string& message, FILE* out, FILE* err) {
  std::fprintf(err, "telvmon: %s\n", message.c_str());
  if (json) {
    std::string object;
    RenderJsonError(message, NowMs(), &object);
    int ignored = 0;
    Write(object, out, err, &ignored);
  }
  return 1;
}

int ShowReadings(const Options& options, const SnapshotSource& source, WaitFunction wait,
                 bool terminal, FILE* out, FILE* err) {
  int status = 0;
  std::string frame;
  for (uint32_t shown = 0;; ++shown) {
    Snapshot snapshot;
    std::string error;
    if (!source(&snapshot, &error)) return FailWithoutReadings(options.json, error, out, err);
    if (snapshot.open_error != 0) {
      std::fprintf(err, "telvmon: %s\n", snapshot.open_message.c_str());
      if (options.json) {
        frame.clear();
        RenderJson(snapshot, &frame);
        int ignored = 0;
        Write(frame, out, err, &ignored);
      }
      return 1;
    }
    if (Failed(snapshot)) status = 1;
    frame.clear();
    Frame(options, snapshot, terminal, &frame);
    // A reader that has gone ends the run with the status so far.
    if (!Write(frame, out, err, &status)) return status;
    if (!options.watch || (options.count != 0 && shown + 1 >= options.count)) break;
    if (!WaitOrClosed(wait, options.interval_ms, out)) break;
  }
  return status;
}

int RunMonitor(const Options& options, const Config& config, WaitFunction wait, bool terminal,
               FILE* out, FILE* err) {
  const SnapshotSource remote = [&](Snapshot* snapshot, std::string* error) {
    if (!FetchSnapshot(options.from_url, snapshot, error)) return false;
    KeepChosenChips(options, snapshot);
    return true;
  };
  if (!options.from_url.empty()) return ShowReadings(options, remote, wait, terminal, out, err);

  const auto open_chips = [&] {
    auto made =
        std::make_unique<ChipSession>(ChosenChips(options, config), options.simulate, config);
    if (!ChipsNamed(options, config)) made->KeepPresent();
    return made;
  };
  auto session = open_chips();
  if (session->open_error() == kAdapterInUse) {
    // The adapter is held, by a running server as a rule: it has the readings.
    session.reset();
    Options from_server = options;
    from_server.from_url = DefaultServerUrl(config.listen.empty() ? kDefaultListen : config.listen);
    Snapshot probe;
    std::string server_error;
    if (FetchSnapshot(from_server.from_url, &probe, &server_error))
      return RunMonitor(from_server, config, wait, terminal, out, err);
    // Another reader that is about to end: one reader at a time, the next when it has.
    for (uint32_t waited = 0; waited < kHeldAdapterWaitMs; waited += kHeldAdapterWaitStepMs) {
      if (!wait(kHeldAdapterWaitStepMs)) return 1;
      session = open_chips();
      if (session->open_error() != kAdapterInUse) break;
      session.reset();
    }
    if (!session)
      return FailWithoutReadings(options.json, HeldText(options, server_error), out, err);
  }
  if (!options.simulate) {
    const std::vector<uint8_t>& chips = session->chips();
    ExplainChipRefusals(chips.data(), static_cast<int>(chips.size()), err);
  }
  for (const std::string& problem : session->problems())
    std::fprintf(err, "telvmon: %s\n", problem.c_str());
  if (session->open_error() == 0 && !wait(kFirstSampleMs)) return 1;
  const SnapshotSource local = [&](Snapshot* snapshot, std::string*) {
    *snapshot = session->Read();
    return true;
  };
  const int status = ShowReadings(options, local, wait, terminal, out, err);
  return session->problems().empty() ? status : 1;
}

}  // namespace telvmon
