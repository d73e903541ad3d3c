#include "chips/chip_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "chips/simulate.h"
#include "platform/diagnose.h"
#include "platform/system.h"
#include "render/format.h"
#include "render/result_text.h"
#include "telv.h"

namespace telvmon {
namespace {

std::string AdapterName(bool simulate) {
  return simulate ? "simulated SMBus host (--simulate)" : "SMBus adapter " + Adapter().path;
}

// The adapter as `sensors` names it in a chip's name: "/dev/i2c-3" is i2c-3.
std::string BusName(bool simulate) {
  if (simulate) return "sim-0";
  std::string path = Adapter().path;
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path = path.substr(slash + 1);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

}  // namespace

bool IsDeviceError(uint32_t code) {
  return code != TELV_OK && code != TELV_ERROR_INVALID_PARAMETER && code != TELV_ERROR_IO_DEVICE &&
         code != TELV_ERROR_GEN_FAILURE;
}

std::string DeviceErrorText(uint32_t code, bool simulate) {
  std::string text;
  const AdapterWords adapter = Adapter();
  const char* path = adapter.path.c_str();
  if (simulate)
    Appendf(&text, "the simulated SMBus host cannot be opened: %s (%u)", ResultText(code), code);
  else if (code == 2 && !adapter.refusal.empty())
    text = "adapter choice: " + adapter.refusal;
  else if (code == 2)
    Appendf(&text, "%s %s; 'telvmon --simulate' shows a demo", path, adapter.missing);
  else if (code == 5)
    Appendf(&text, "no permission to open %s; %s", path, adapter.denied);
  else if (code == 1200)
    Appendf(&text,
            "%s is not an I2C adapter node (not a character device); telv did not open it. "
            "Adapter nodes are /dev/i2c-N: `telvmon adapters` lists them",
            path);
  else if (code == 32)
    Appendf(&text, "%s is in use by another program (a running 'telvmon serve'?)", path);
  else
    Appendf(&text, "cannot open %s: %s (%u)", path, ResultText(code), code);
  return text;
}

std::vector<uint8_t> ChosenChips(const Options& options, const Config& config) {
  if (options.chip_count > 0) return {options.chips, options.chips + options.chip_count};
  if (!config.chips.empty()) return config.chips;
  return {0x2C, 0x2D, 0x2E, 0x2F};
}

ChipSession::ChipSession(std::vector<uint8_t> chips, bool simulate, const Config& config)
    : chips_(std::move(chips)), init_(chips_.size(), 0), simulate_(simulate), config_(config) {
  bool all_device_errors = true;
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    InitChip(slot);
    all_device_errors = all_device_errors && IsDeviceError(init_[slot]);
  }
  if (all_device_errors && !chips_.empty()) open_error_ = init_[0];
  last_retry_ms_ = NowMs();
}

ChipSession::~ChipSession() {
  for (size_t slot = 0; slot < chips_.size(); ++slot)
    if (init_[slot] == TELV_OK) TelvDeInit(chips_[slot]);
}

void ChipSession::InitChip(size_t slot) {
  const uint8_t addr = chips_[slot];
  init_[slot] = TelvInit(addr);
  if (init_[slot] != TELV_OK) return;
  if (simulate_) ProgramDemoLimits(addr);
  std::string problem;
  if (ApplyChipSettings(addr, config_.chip[addr - kFirstChip], &problem) != TELV_OK) {
    std::string line;
    Appendf(&line, "0x%02x: ", addr);
    problems_.push_back(line + problem);
  }
}

bool ChipSession::any_chip_failed() const {
  return std::any_of(init_.begin(), init_.end(), [](uint32_t rc) { return rc != TELV_OK; });
}

void ChipSession::Apply(const Config& config) {
  config_ = config;
  problems_.clear();
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (init_[slot] != TELV_OK) continue;
    std::string problem;
    const uint8_t addr = chips_[slot];
    if (ApplyChipSettings(addr, config_.chip[addr - kFirstChip], &problem) != TELV_OK) {
      std::string line;
      Appendf(&line, "0x%02x: ", addr);
      problems_.push_back(line + problem);
    }
  }
}

Snapshot ChipSession::Read() {
  const auto start = std::chrono::steady_clock::now();
  Snapshot snapshot;
  snapshot.time_ms = NowMs();
  snapshot.adapter = AdapterName(simulate_);
  snapshot.bus = BusName(simulate_);
  if (open_error_ != 0) {
    snapshot.open_error = open_error_;
    snapshot.open_message = DeviceErrorText(open_error_, simulate_);
    return snapshot;
  }
  if (retry_ms_ != 0 && any_chip_failed() && snapshot.time_ms - last_retry_ms_ >= retry_ms_) {
    last_retry_ms_ = snapshot.time_ms;
    for (size_t slot = 0; slot < chips_.size(); ++slot)
      if (init_[slot] != TELV_OK) InitChip(slot);
  }
  for (size_t slot = 0; slot < chips_.size(); ++slot) {
    if (init_[slot] != TELV_OK) {
      ChipSnapshot chip = FailedChip(chips_[slot], init_[slot]);
      if (IsDeviceError(init_[slot])) chip.message = DeviceErrorText(init_[slot], simulate_);
      snapshot.chips.push_back(chip);
    } else {
      ChipSnapshot chip = ReadChip(chips_[slot]);
      chip.type = simulate_ ? "lm81" : IdentifiedChipType(chips_[slot]);
      chip.ignored = config_.ignore[chips_[slot] - kFirstChip];
      snapshot.chips.push_back(chip);
    }
  }
  snapshot.read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return snapshot;
}

}  // namespace telvmon
