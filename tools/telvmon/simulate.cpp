/*
 * Builds the simulated bus and installs it for the library, optionally with a hook that silences
 * one chip after a delay. ProgramDemoLimits writes demo limits to one chip through the same
 * setters as the set command and returns the first failing code.
 */
#include "simulate.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "sim/sim_host.h"
#include "telv.h"
#include "units.h"

namespace telvmon {
namespace {

constexpr uint8_t kVidCodes[4] = {0x0A, 0x0A, 0x13, 0x05};  // per chip, 5 bits
constexpr double kLimitSpan = 0.10;
constexpr uint8_t kDemoDivisorCode = 2;  // divisor 4
constexpr uint32_t kDemoFanMinRpm = 1500;
constexpr int8_t kDemoTempLimits[2] = {60, 50};

}  // namespace

void InstallSimulatedChips(const Silence& silence) {
  auto host = std::make_shared<telv::sim::SimHost>();
  host->SetLogging(false);  // a long watch would otherwise keep every request
  host->SetMotion(true);
  for (uint8_t slot = 0; slot < 4; ++slot) {
    const auto addr = static_cast<uint8_t>(telv::sim::kSimFirstChip + slot);
    // Each 5-bit code is split: its low four bits go to 0x47, and the bit above them, shifted down
    // to bit 0, goes to 0x49.
    host->SetReg(addr, 0x47, kVidCodes[slot] & 0x0F);
    host->SetReg(addr, 0x49, static_cast<uint8_t>(kVidCodes[slot] >> 4));
  }
  // An address of 0 means no chip is silenced.
  if (silence.addr != 0) {
    // The first request after the deadline turns the chip off; the hook runs outside the host's
    // lock, where adding a fault is allowed.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(silence.after_ms);
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<telv::sim::SimHost> weak = host;
    host->SetRequestHook([weak, deadline, silenced, addr = silence.addr](const auto&) {
      if (silenced->load() || std::chrono::steady_clock::now() < deadline) return;
      // The weak pointer keeps the hook from owning its host. exchange lets only one call fail the
      // chip, even if requests race past the deadline.
      if (auto h = weak.lock(); h && !silenced->exchange(true)) h->FailAddress(addr);
    });
  }
  telv::sim::InstallSimHost(host);
}

uint32_t ProgramDemoLimits(uint8_t addr) {
  for (uint32_t ch = 0; ch < kVoltageChannels; ++ch) {
    uint8_t low = 0;
    uint8_t high = 0;
    const int channel = static_cast<int>(ch);
    // With a span of 0.10, a nominal of 5 V gives limits of 4.5 and 5.5 V.
    RawFromVolts(channel, kNominalVolts[ch] * (1.0 - kLimitSpan), &low);
    RawFromVolts(channel, kNominalVolts[ch] * (1.0 + kLimitSpan), &high);
    if (uint32_t rc = TelvVoltLimitSet(addr, ch, 0, low); rc != TELV_OK) return rc;
    if (uint32_t rc = TelvVoltLimitSet(addr, ch, 1, high); rc != TELV_OK) return rc;
  }
  uint8_t fan_min = 0;
  CountFromRpm(kDemoFanMinRpm, kDemoDivisorCode, &fan_min);
  for (uint32_t fan = 0; fan < kFans; ++fan) {
    if (uint32_t rc = TelvFanDivisorSet(addr, fan, kDemoDivisorCode); rc != TELV_OK) return rc;
    if (uint32_t rc = TelvFanLimitSet(addr, fan, fan_min); rc != TELV_OK) return rc;
  }
  for (uint32_t sel = 0; sel < 2; ++sel) {
    // The value passes through uint8_t, so a negative limit becomes its two's-complement byte: -5
    // gives 251, while 60 and 50 pass unchanged.
    const auto value = static_cast<uint32_t>(static_cast<uint8_t>(kDemoTempLimits[sel]));
    if (uint32_t rc = TelvTempLimitSet(addr, sel, value); rc != TELV_OK) return rc;
  }
  return TELV_OK;
}

}  // namespace telvmon
