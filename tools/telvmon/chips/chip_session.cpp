/*
 * Keeps chips at fixed addresses open through the telv library and turns each Read into a
 * Snapshot. The constructor initialises every chip; when all fail with device-error codes the
 * session holds one open error, which Read either reports or, with open_retry_ms_ set, retries.
 * Per chip, ChipState records the init result, the settings last written and whether that write
 * succeeded, the cached limits and whether they are due, and whether the chip is down. Apply
 * writes only what differs from the last write, or first restores TelvInit's limits when it cannot
 * tell. Events and problems collect text lines; TakeEvents hands the events over and empties them.
 */
#include "chips/chip_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/result_text.h"
#include "chips/init_limits.h"
#include "chips/simulate.h"
#include "chips/write_setting.h"
#include "os/diagnose.h"
#include "os/system.h"
#include "telv.h"

namespace telvmon {
namespace {

// Steady milliseconds, for the retry and refresh intervals; snapshots are stamped with NowMs
// instead.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AdapterName(bool simulate, const AdapterWords& adapter) {
  return simulate ? "simulated SMBus host (--simulate)" : "SMBus adapter " + adapter.path;
}

// The adapter as `sensors` names it in a chip's name: "/dev/i2c-3" is i2c-3.
std::string BusName(bool simulate, const AdapterWords& adapter) {
  // Both slash kinds count and the rest is lower-cased: "/dev/i2c-3" gives "i2c-3".
  if (simulate) return "sim-0";
  std::string path = adapter.path;
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path = path.substr(slash + 1);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

}  // namespace

// Any failure except the three codes listed counts; the constructor and RetryOpen treat a session
// where every chip fails this way as one open error.
bool IsDeviceError(uint32_t code) {
  return code != TELV_OK && code != TELV_ERROR_INVALID_PARAMETER && code != TELV_ERROR_IO_DEVICE &&
         code != TELV_ERROR_GEN_FAILURE;
}

std::string DeviceErrorText(uint32_t code, bool simulate) {
  // This form asks Adapter() afresh; Read passes the copy the session kept.
  return DeviceErrorText(code, simulate, Adapter());
}

std::string DeviceErrorText(uint32_t code, bool simulate, const AdapterWords& adapter) {
  std::string text;
  const char* path = adapter.path.c_str();
  if (simulate)
    Appendf(&text, "the simulated SMBus host cannot be opened: %s (%u)", ResultText(code), code);
  else if (code == kAdapterMissing && !adapter.refusal.empty())
    text = "adapter choice: " + adapter.refusal;
  else if (code == kAdapterMissing)
    Appendf(&text, "%s %s; 'telvmon --simulate' shows a demo", path, adapter.missing);
  else if (code == kAdapterDenied)
    Appendf(&text, "no permission to open %s (%u); %s", path, code, adapter.denied);
  else if (code == kNotAnAdapter)
    Appendf(&text,
            "%s is not an I2C adapter node (no i2c-dev character device); telv did not open it. "
            "Adapter nodes are /dev/i2c-N: `telvmon adapters` lists them",
            path);
  else if (code == kAdapterInUse)
    Appendf(&text, "%s: %s, perhaps a running 'telvmon serve'", path, ResultWords(code).c_str());
  else
    Appendf(&text, "cannot open %s: %s (%u)", path, ResultText(code), code);
  return text;
}

// Every chip is initialised before adapter_ is set; InitChip uses neither adapter_ nor the names
// derived from it.
ChipSession::ChipSession(std::vector<uint8_t> chips, bool simulate, const ChipsSettings& settings)
    : chips_(std::move(chips)), state_(chips_.size()), simulate_(simulate), settings_(settings) {
  bool all_device_errors = true;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    InitChip(slot);
    all_device_errors = all_device_errors && IsDeviceError(state_[slot].init);
  }
  // With no chips all_device_errors stays true, but no open error is recorded.
  if (all_device_errors && !chips_.empty()) {
    open_error_ = state_[0].init;
    events_.clear();  // one message for the adapter says it all
  }
  // Counting from here, the first retry waits a whole interval.
  last_retry_ms_ = SteadyMs();
  // The adapter's words and names hold for the whole session: worked out once, not on each read.
  adapter_ = Adapter();
  adapter_name_ = AdapterName(simulate_, adapter_);
  bus_name_ = BusName(simulate_, adapter_);
}

ChipSession::~ChipSession() {
  // Only slots whose recorded init is TELV_OK are deinitialised; Released can change that record.
  for (size_t slot = 0; slot < chips_.size(); ++slot)
    if (state_[slot].init == TELV_OK) TelvDeInit(chips_[slot]);
}

// Drops the chips that answered TelvInit with TELV_ERROR_IO_DEVICE, with their events. While the
// adapter is not open nothing is dropped, and present_only_ makes RetryOpen do it once the adapter
// opens; if every chip would go, all are kept.
void ChipSession::KeepPresent() {
  present_only_ = true;
  if (open_error_ != 0) return;
  std::vector<uint8_t> chips;
  std::vector<ChipState> state;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (state_[slot].init == TELV_ERROR_IO_DEVICE) continue;
    chips.push_back(chips_[slot]);
    state.push_back(state_[slot]);
  }
  if (chips.empty()) return;
  // The absent chips' events go with them.
  std::vector<std::string> events;
  for (const std::string& event : events_) {
    unsigned addr = 0;
    // Only lines that Event wrote carry the "chip 0x.. " prefix; problem lines, which start "0x..:
    // ", never match and are kept.
    if (std::sscanf(event.c_str(), "chip 0x%x ", &addr) == 1 &&
        std::find(chips.begin(), chips.end(), addr) == chips.end())
      continue;
    events.push_back(event);
  }
  chips_.swap(chips);
  state_.swap(state);
  events_.swap(events);
}

void ChipSession::Event(uint8_t addr, const std::string& text) {
  std::string line;
  Appendf(&line, "chip 0x%02x ", addr);
  events_.push_back(line + text);
}

std::vector<std::string> ChipSession::TakeEvents() {
  std::vector<std::string> taken;
  taken.swap(events_);
  return taken;
}

// A failure is told only when its code differs from the last one told, so retries with the same
// error stay quiet; after a told failure, success is told as "initialised".
void ChipSession::InitChip(size_t slot) {
  ChipState& state = state_[slot];
  const uint8_t addr = chips_[slot];
  state.init = TelvInit(addr);
  if (state.init != TELV_OK) {
    if (state.init != state.logged_init) {
      std::string text;
      Appendf(&text, "cannot be initialised: %s (%u)", ResultText(state.init), state.init);
      // Whole seconds by integer division: 2500 ms is told as 2 s.
      if (retry_ms_ != 0) Appendf(&text, "; tried again every %u s", retry_ms_ / 1000);
      Event(addr, text);
    }
    state.logged_init = state.init;
    return;
  }
  if (state.logged_init != TELV_OK) Event(addr, "initialised");
  state.logged_init = TELV_OK;
  state.limits_due = true;
  state.down = false;
  state.type = simulate_ ? "lm81" : IdentifiedChipType(addr);
  state.sampled = false;
  // Demo limits first, so the configured settings ApplyChip writes next end up on top.
  if (simulate_) ProgramDemoLimits(addr);
  ApplyChip(slot);
}

// Writes the chip's whole configured set; written and written_ok are recorded even on failure, for
// PlanChip to read later, and limits_due makes the next read fetch the limits again.
void ChipSession::ApplyChip(size_t slot) {
  const uint8_t addr = chips_[slot];
  const ChipSettings& settings = settings_.chip[addr - kFirstChip];
  std::string problem;
  const bool ok = ApplyChipSettings(addr, settings, &problem) == TELV_OK;
  if (!ok) {
    std::string line;
    Appendf(&line, "0x%02x: ", addr);
    problems_.push_back(line + problem);
  }
  state_[slot].written = settings;
  state_[slot].written_ok = ok;
  state_[slot].limits_due = true;
}

bool ChipSession::Ready(uint8_t addr) const {
  for (size_t slot = 0; slot < chips_.size(); ++slot)
    if (chips_[slot] == addr) return state_[slot].init == TELV_OK;
  return false;
}

// The result becomes the slot's init code: Read then reports the chip as failed, and the retry in
// Read or a Reinit can initialise it again.
void ChipSession::Released(uint8_t addr, uint32_t result) {
  for (size_t slot = 0; slot < chips_.size(); ++slot)
    if (chips_[slot] == addr) state_[slot].init = result;
}

bool ChipSession::Reinit(uint8_t addr) {
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (chips_[slot] != addr) continue;
    InitChip(slot);
    return state_[slot].init == TELV_OK;
  }
  return false;
}

bool ChipSession::any_chip_failed() const {
  return std::any_of(state_.begin(), state_.end(),
                     [](const ChipState& state) { return state.init != TELV_OK; });
}

namespace {

using What = SetRequest::What;

bool Holds(const ChipSettings& settings, What what, uint8_t index) {
  return std::any_of(settings.begin(), settings.end(), [&](const SetRequest& request) {
    return request.what == what && request.index == index;
  });
}

// Writes what TelvInit programs into each limit that `settings` does not set. TelvInit leaves the
// fan divisors and the DAC alone, so they keep what they hold.
uint32_t RestoreInitLimits(uint8_t addr, const ChipSettings& settings) {
  // The first failing write ends the restore with its code, leaving the later limits as they were.
  for (uint8_t ch = 0; ch < kVoltageChannels; ++ch) {
    if (!Holds(settings, What::kVoltMin, ch))
      if (uint32_t rc = TelvVoltLimitSet(addr, ch, 0, kInitVoltLow); rc != TELV_OK) return rc;
    if (!Holds(settings, What::kVoltMax, ch))
      if (uint32_t rc = TelvVoltLimitSet(addr, ch, 1, kInitVoltHigh); rc != TELV_OK) return rc;
  }
  for (uint8_t sel = 0; sel < 3; ++sel)
    if (!Holds(settings, What::kTempLimit, sel))
      if (uint32_t rc = TelvTempLimitSet(addr, sel, kInitTempLimit[sel]); rc != TELV_OK) return rc;
  for (uint8_t fan = 0; fan < kFans; ++fan)
    if (!Holds(settings, What::kFanMin, fan))
      if (uint32_t rc = TelvFanLimitSet(addr, fan, kInitFanLimit); rc != TELV_OK) return rc;
  return TELV_OK;
}

}  // namespace

// limits_due is set before the restore so that the limits are read again even when it fails.
void ChipSession::ApplyFromInitState(size_t slot) {
  const uint8_t addr = chips_[slot];
  state_[slot].limits_due = true;
  const uint32_t rc = RestoreInitLimits(addr, settings_.chip[addr - kFirstChip]);
  if (rc != TELV_OK) {
    std::string line;
    Appendf(&line, "0x%02x: returning the settings to TelvInit's values failed: %s (%u)", addr,
            ResultText(rc), rc);
    problems_.push_back(line);
    state_[slot].written_ok = false;  // the next reload starts from the clean state again
    return;
  }
  if (simulate_) ProgramDemoLimits(addr);
  ApplyChip(slot);
}

namespace {

bool SameSetting(const SetRequest& a, const SetRequest& b) {
  return a.what == b.what && a.index == b.index;
}

// The request of `settings` for the setting of `request`, or null.
const SetRequest* Find(const ChipSettings& settings, const SetRequest& request) {
  const auto found = std::find_if(settings.begin(), settings.end(), [&](const SetRequest& held) {
    return SameSetting(held, request);
  });
  return found == settings.end() ? nullptr : &*found;
}

// True when the divisor of `fan` is among `changed`.
bool DivisorChanged(const ChipSettings& changed, uint8_t fan) {
  return std::any_of(changed.begin(), changed.end(), [&](const SetRequest& request) {
    return request.what == What::kFanDivisor && request.index == fan;
  });
}

}  // namespace

// Gives either a full rewrite from TelvInit's state (from_init) or the fresh requests whose raw or
// rpm differ from what was written. For example, a new fan 0 divisor with an unchanged fan 0
// minimum puts only the divisor in `changed`, and the loop below then adds the minimum after it.
ChipSession::ChipPlan ChipSession::PlanChip(size_t slot, const ChipSettings& fresh) const {
  const ChipState& state = state_[slot];
  ChipPlan plan;
  // A setting the file no longer holds goes back to its starting value, which only the clean
  // state knows (on simulated chips, the demo's limits after TelvInit's).
  const bool lost = std::any_of(state.written.begin(), state.written.end(),
                                [&](const SetRequest& held) { return Find(fresh, held) == nullptr; });
  if (!state.written_ok || lost) {
    plan.from_init = true;
    return plan;
  }
  for (const SetRequest& request : fresh) {
    const SetRequest* held = Find(state.written, request);
    if (held == nullptr || held->raw != request.raw || held->rpm != request.rpm)
      plan.changed.push_back(request);
  }
  // A fan's minimum is a count at the divisor: written again after its divisor. The requests
  // keep the file's order, which puts the divisors before the minimums.
  for (const SetRequest& request : fresh)
    if (request.what == What::kFanMin && DivisorChanged(plan.changed, request.index) &&
        Find(plan.changed, request) == nullptr) {
      // The minimum goes in before the first DAC request, or at the end when there is none.
      const auto after = std::find_if(plan.changed.begin(), plan.changed.end(),
                                      [&](const SetRequest& r) { return r.what == What::kDac; });
      plan.changed.insert(after, request);
    }
  return plan;
}

// Which initialised chips Apply would write to, found by the same PlanChip, without writing
// anything.
std::vector<uint8_t> ChipSession::ChipsToWrite(const ChipsSettings& settings) const {
  std::vector<uint8_t> chips;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (state_[slot].init != TELV_OK) continue;
    const ChipPlan plan = PlanChip(slot, settings.chip[chips_[slot] - kFirstChip]);
    if (plan.from_init || !plan.changed.empty()) chips.push_back(chips_[slot]);
  }
  return chips;
}

// Plans are made against each chip's written settings; settings_ must hold the new settings before
// ApplyFromInitState runs, since it reads them from there.
void ChipSession::Apply(const ChipsSettings& settings) {
  problems_.clear();
  std::vector<ChipPlan> plans(chips_.size());
  for (size_t slot = 0; slot < chips_.size(); ++slot)
    if (state_[slot].init == TELV_OK)
      plans[slot] = PlanChip(slot, settings.chip[chips_[slot] - kFirstChip]);
  settings_ = settings;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (state_[slot].init != TELV_OK) continue;  // InitChip applies the whole of them
    const ChipPlan& plan = plans[slot];
    if (plan.from_init) {
      ApplyFromInitState(slot);
      continue;
    }
    if (plan.changed.empty()) continue;
    const uint8_t addr = chips_[slot];
    ChipState& state = state_[slot];
    std::string problem;
    state.written_ok = ApplyChipSettings(addr, plan.changed, &problem) == TELV_OK;
    // Only the changed requests were written, but `written` records the whole new set, which
    // PlanChip compares against next time.
    state.written = settings_.chip[addr - kFirstChip];
    state.limits_due = true;
    if (!state.written_ok) {
      std::string line;
      Appendf(&line, "0x%02x: ", addr);
      problems_.push_back(line + problem);
    }
  }
}

// Each step runs only when the one before succeeded: status, then a restore if the chip was down,
// then the limits when due, then the measurements. The snapshot starts from the cached limits, so
// a read that skips the limits still shows them.
ChipSnapshot ChipSession::ReadActiveChip(size_t slot, int64_t now_ms) {
  ChipState& state = state_[slot];
  const uint8_t addr = chips_[slot];
  // The limits last read, unless they are due again.
  ChipSnapshot chip = state.limits;
  chip.addr = addr;
  bool ok = ReadStatus(addr, &chip);
  if (ok && state.down) {
    // A chip that answers again may have been reset, or missed a reload while it was silent:
    // its settings are written again, from TelvInit's limits, before they are read.
    Event(addr, "answers again");
    // Problems the restore adds are also copied into the events, so they are told along with
    // "answers again".
    const size_t known = problems_.size();
    ApplyFromInitState(slot);
    for (size_t i = known; i < problems_.size(); ++i) events_.push_back(problems_[i]);
  }
  // Limits are read when marked due, or once limits_refresh_ms_ has passed since their last read.
  if (ok && (state.limits_due || now_ms - state.limits_read_ms >= limits_refresh_ms_)) {
    ChipSnapshot fresh;
    fresh.addr = addr;
    ok = ReadLimits(addr, &fresh);
    if (ok) {
      state.limits = fresh;
      state.limits_due = false;
      state.limits_read_ms = now_ms;
      // Only the limit fields are copied over, since `chip` already holds the status ReadStatus
      // just filled in.
      std::copy(std::begin(fresh.in_low), std::end(fresh.in_low), chip.in_low);
      std::copy(std::begin(fresh.in_high), std::end(fresh.in_high), chip.in_high);
      std::copy(std::begin(fresh.temp_limit), std::end(fresh.temp_limit), chip.temp_limit);
      std::copy(std::begin(fresh.fan_limit), std::end(fresh.fan_limit), chip.fan_limit);
      std::copy(std::begin(fresh.fan_divisor), std::end(fresh.fan_divisor), chip.fan_divisor);
      chip.vid = fresh.vid;
    } else {
      // On failure the cached limits stay in `chip`, with the failing call and code taken from
      // `fresh`.
      chip.result = fresh.result;
      chip.failed_call = fresh.failed_call;
    }
  }
  if (ok) {
    chip.measured = ReadMeasurements(addr, &chip);
    ok = chip.measured;
  }
  // The library answers 1117 from its cache until the sampler's first complete pass after
  // TelvInit (about a second): a chip that answered its status and limits is then not yet
  // sampled, not silent. The frame shows no readings for it, and no event is told.
  if (!ok && !state.sampled && chip.result == TELV_ERROR_IO_DEVICE &&
      chip.failed_call == "TelvVoltGet") {
    // This grace holds only until the chip's first good sample after InitChip cleared `sampled`,
    // and only for TELV_ERROR_IO_DEVICE from TelvVoltGet.
    chip.message = "no readings yet: the library's first sampling pass has not come";
    return chip;
  }
  if (ok) state.sampled = true;
  // The event is told only on the change from answering to silent; a chip that stays silent adds
  // nothing more.
  if (!ok && !state.down) {
    std::string text;
    Appendf(&text, "stopped answering: %s failed: %s (%u)", chip.failed_call.c_str(),
            ResultText(chip.result), chip.result);
    Event(addr, text);
  }
  // Whatever a chip that stopped answering holds when it answers again is read afresh.
  if (!ok) state.limits_due = true;
  state.down = !ok;
  return chip;
}

// Throttled by open_retry_ms_ from the last attempt; it reinitialises every chip and clears
// open_error_ only when at least one chip's init is TELV_OK or a code that is not a device error.
void ChipSession::RetryOpen(int64_t now_ms) {
  if (now_ms - last_retry_ms_ < open_retry_ms_) return;
  last_retry_ms_ = now_ms;
  bool all_device_errors = true;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    InitChip(slot);
    all_device_errors = all_device_errors && IsDeviceError(state_[slot].init);
  }
  if (all_device_errors) {
    events_.clear();  // said once, when serve started
    return;
  }
  open_error_ = 0;
  if (present_only_) KeepPresent();
}

Snapshot ChipSession::Read() {
  const auto start = std::chrono::steady_clock::now();
  Snapshot snapshot;
  snapshot.adapter = adapter_name_;
  snapshot.bus = bus_name_;
  if (open_error_ != 0 && open_retry_ms_ != 0) RetryOpen(SteadyMs());
  // With retries on, an unopened adapter is not reported here: the read goes on and each chip
  // shows its own failure with the device-error text.
  if (open_error_ != 0 && open_retry_ms_ == 0) {
    snapshot.open_error = open_error_;
    snapshot.open_message = DeviceErrorText(open_error_, simulate_, adapter_);
    snapshot.time_ms = NowMs();
    return snapshot;
  }
  const int64_t now_ms = SteadyMs();
  // Failed chips are retried every retry_ms_; last_retry_ms_ is shared with RetryOpen.
  if (retry_ms_ != 0 && any_chip_failed() && now_ms - last_retry_ms_ >= retry_ms_) {
    last_retry_ms_ = now_ms;
    for (size_t slot = 0; slot < chips_.size(); ++slot)
      if (state_[slot].init != TELV_OK) InitChip(slot);
  }
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    const uint32_t init = state_[slot].init;
    if (init != TELV_OK) {
      ChipSnapshot chip = FailedChip(chips_[slot], init);
      if (IsDeviceError(init)) chip.message = DeviceErrorText(init, simulate_, adapter_);
      snapshot.chips.push_back(chip);
    } else {
      ChipSnapshot chip = ReadActiveChip(slot, now_ms);
      chip.type = state_[slot].type;
      chip.ignored = settings_.ignore[chips_[slot] - kFirstChip];
      chip.labels = settings_.labels[chips_[slot] - kFirstChip];
      snapshot.chips.push_back(chip);
    }
  }
  // Stamped when the read ended: the age a scraper sees is that of the oldest byte at most.
  snapshot.time_ms = NowMs();
  // The early return above leaves `reads_` alone, so sequence counts only full reads.
  snapshot.sequence = ++reads_;
  snapshot.read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return snapshot;
}

}  // namespace telvmon
