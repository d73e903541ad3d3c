/*
 * Reads a script of timed events once, at construction, and replays it on the simulated host as
 * requests arrive. Run is the entry for each request: under mu_ it lets RunDueLocked apply every
 * event whose time has passed. If the requested chip is hung, Run then drops the lock and polls
 * until a later clear lifts the hang. Between calls RunDueLocked keeps two kinds of state: a
 * temperature held back until the chip converts, and a flap cycle that adds and clears a
 * status-read fault.
 */
#include "chips/sim_script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace telvmon {
namespace {

using telv::sim::Dir;

constexpr uint8_t kRegDac = 0x19;
constexpr uint8_t kRegTemp = 0x27;
constexpr uint8_t kRegConfig = 0x40;
constexpr uint8_t kRegStatus1 = 0x41;
constexpr uint8_t kStartBit = 0x01;
constexpr uint8_t kConfigAtPowerOn = 0x08;
constexpr int kHungPollMs = 10;  // how often a held transfer looks for a due `clear`

// The chip converts while the START bit of the configuration register is set.
bool Converting(telv::sim::SimHost* host, uint8_t chip) {
  return (host->Reg(chip, kRegConfig) & kStartBit) != 0;
}

// Callers keep chip within the simulated range; an address below it would wrap to a huge slot.
size_t Slot(uint8_t chip) { return static_cast<size_t>(chip - telv::sim::kSimFirstChip); }

}  // namespace

SimScript::SimScript(const std::string& path, Note note)
    : start_(std::chrono::steady_clock::now()), note_(std::move(note)) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    double seconds = 0;
    Event event;
    std::string chip;
    // A line without seconds, an action and a chip, a blank one included, is dropped without a
    // message.
    if (!(words >> seconds >> event.action >> chip)) continue;
    // Base 0 takes the chip either in hex with 0x or in decimal.
    const long addr = std::strtol(chip.c_str(), nullptr, 0);
    if (addr < telv::sim::kSimFirstChip ||
        addr >= telv::sim::kSimFirstChip + telv::sim::kSimChips) {
      std::fprintf(stderr, "telvmon: %s: not a simulated chip: %s\n", path.c_str(), line.c_str());
      continue;
    }
    event.chip = static_cast<uint8_t>(addr);
    // Seconds may be fractional: 1.5 becomes 1500 ms, with anything finer truncated.
    event.at_ms = static_cast<int64_t>(seconds * 1000);
    std::string arg;
    while (words >> arg) {
      // The direction words become 0, 1 and 2, the codes that the fail action reads back.
      if (arg == "r" || arg == "w" || arg == "any")
        event.args.push_back(arg == "r" ? 0 : arg == "w" ? 1 : 2);
      else
        event.args.push_back(std::strtol(arg.c_str(), nullptr, 0));
    }
    events_.push_back(event);
  }
}

void SimScript::Run(telv::sim::SimHost* host, uint8_t chip) {
  std::unique_lock<std::mutex> lock(mu_);
  RunDueLocked(host);
  // Requests to other addresses still apply due events, but they are never held.
  if (chip < telv::sim::kSimFirstChip || chip >= telv::sim::kSimFirstChip + telv::sim::kSimChips)
    return;
  // A hung chip: the transfer is held, outside the lock, so that the other chips' transfers and
  // a later `clear` still run.
  while (hung_[Slot(chip)]) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kHungPollMs));
    lock.lock();
    // Applies events again on each wake, so a due clear resets hung_ and ends the loop.
    RunDueLocked(host);
  }
}

void SimScript::RunDueLocked(telv::sim::SimHost* host) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
  for (Event& e : events_) {
    // Events are checked one by one, not in sorted order, so a line out of time order still fires
    // when due; done keeps each one to a single application.
    if (e.done || now < e.at_ms) continue;
    e.done = true;
    const size_t slot = Slot(e.chip);
    // Arguments the line leaves out read as 0.
    const auto arg = [&](size_t i) { return i < e.args.size() ? e.args[i] : 0L; };
    if (e.action == "temp") {
      pending_temp_[slot] = static_cast<int>(arg(0));
      has_pending_[slot] = true;
    } else if (e.action == "fail") {
      const Dir dir = arg(1) == 0 ? Dir::kRead : arg(1) == 1 ? Dir::kWrite : Dir::kAny;
      host->AddFault({e.chip, static_cast<int>(arg(0)), dir, 0});
    } else if (e.action == "clear") {
      host->ClearFaults();
      flap_chip_ = 0;
      for (size_t slot = 0; slot < telv::sim::kSimChips; ++slot) {
        hung_[slot] = false;
        host->SetTransferDelay(0, telv::sim::kSimFirstChip + static_cast<int>(slot));
      }
    } else if (e.action == "latency") {
      // A negative value is clamped to 0, and 20 reaches SetTransferDelay as 20000.
      host->SetTransferDelay(static_cast<uint32_t>(std::max(0L, arg(0))) * 1000U, e.chip);
    } else if (e.action == "hang") {
      hung_[slot] = true;
    } else if (e.action == "set") {
      host->SetReg(e.chip, static_cast<uint8_t>(arg(0)), static_cast<uint8_t>(arg(1)));
    } else if (e.action == "reset") {
      for (uint8_t reg = 0x2B; reg <= 0x3D; ++reg) host->SetReg(e.chip, reg, 0x00);
      host->SetReg(e.chip, kRegDac, 0xFF);
      // This value leaves START clear, so a pending temp waits until START is set again.
      host->SetReg(e.chip, kRegConfig, kConfigAtPowerOn);
    } else if (e.action == "flap") {
      flap_chip_ = e.chip;
      // The cycle starts at the event's time in its good phase, so when bad_ms is positive the
      // check below turns it bad on this same pass.
      flap_from_ms_ = now;
      flap_bad_ms_ = arg(0);
      flap_good_ms_ = arg(1);
      flap_bad_ = false;
    } else {
      std::fprintf(stderr, "telvmon: TELVMON_SIM_SCRIPT: unknown action '%s'\n", e.action.c_str());
      // An unknown action is marked done but is not noted.
      continue;
    }
    note_(e.action, e.chip);
  }
  // A chip measures only while it converts.
  for (size_t slot = 0; slot < telv::sim::kSimChips; ++slot) {
    const auto chip = static_cast<uint8_t>(telv::sim::kSimFirstChip + slot);
    if (has_pending_[slot] && Converting(host, chip)) {
      host->SetReg(chip, kRegTemp, static_cast<uint8_t>(pending_temp_[slot]));
      has_pending_[slot] = false;
    }
  }
  // A zero total would make the modulo below divide by zero.
  if (flap_chip_ != 0 && flap_bad_ms_ + flap_good_ms_ > 0) {
    // With 1000 bad and 3500 good, 4600 ms after the start gives 4600 % 4500 = 100, which is under
    // 1000, so the phase is bad.
    const bool bad = (now - flap_from_ms_) % (flap_bad_ms_ + flap_good_ms_) < flap_bad_ms_;
    if (bad != flap_bad_) {
      flap_bad_ = bad;
      if (bad)
        host->AddFault({flap_chip_, kRegStatus1, Dir::kRead, 0});
      else
        host->ClearFaults();
      // Noted only when the phase changes, not on every request.
      note_(bad ? "flap-bad" : "flap-good", flap_chip_);
    }
  }
}

}  // namespace telvmon
