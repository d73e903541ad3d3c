// The sampler, three caller threads and init/release cycles of a fourth chip, all at once, for
// the thread sanitizer to watch. Each caller owns one chip, so what it writes it must read back;
// the cached readings it sees are either still zero or the values its chip holds. The cycling
// thread keeps the callers' contract: its TelvInit and TelvDeInit run while no other call does
// (a reader/writer lock stands for the application's own serialisation), while the sampler and a
// clock thread, moving virtual time so that passes keep coming, run on regardless.
#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace telv::test {
namespace {

constexpr uint32_t kCallerRounds = 5000;
constexpr uint32_t kLifeCycles = 400;
constexpr uint8_t kCycledChip = 0x2F;

// Register 0x20 + i of chip `addr` holds Reading(addr, i): distinct per chip and register.
uint8_t Reading(uint8_t addr, uint8_t i) { return static_cast<uint8_t>(addr * 8 + i); }

class StressTest : public TelvTest {
 protected:
  // One round of a caller on its own chip; returns what went wrong, or an empty string.
  static std::string CallerRound(uint8_t addr, uint32_t round) {
    std::string err;
    auto check = [&err](const char* what, uint32_t got, uint32_t want) {
      if (got != want)
        err += std::string(what) + " " + std::to_string(got) + " != " + std::to_string(want) + "; ";
    };
    // A cached getter answers the chip's own reading or, while the sampler has not read the chip
    // since its latest initialisation (the cycler re-initialises chips), 1117 with the byte left
    // alone.
    auto cached = [&err](const char* what, uint32_t result, uint8_t got, uint8_t reading) {
      if (result == TELV_ERROR_IO_DEVICE && got == kUntouched) return;
      if (result != TELV_OK) err += std::string(what) + " " + std::to_string(result) + "; ";
      else if (got != reading) err += std::string(what) + " saw a foreign byte; ";
    };
    const auto value = static_cast<uint8_t>(round * 7 + addr);
    uint8_t byte = 0;
    uint8_t second = 0;

    byte = kUntouched;
    uint32_t result = TelvTempGet(addr, &byte);
    cached("TempGet", result, byte, Reading(addr, 7));
    const auto ch = static_cast<uint8_t>(round % 6);
    byte = kUntouched;
    result = TelvVoltGet(addr, ch, &byte);
    cached("VoltGet", result, byte,
           Reading(addr, static_cast<uint8_t>(ch == 0 ? 1 : ch == 1 ? 0 : ch)));
    byte = kUntouched;
    result = TelvFanCountGet(addr, round & 1, &byte);
    cached("FanCountGet", result, byte, Reading(addr, static_cast<uint8_t>(8 + (round & 1))));

    check("FanLimitSet", TelvFanLimitSet(addr, round & 1, value), TELV_OK);
    check("FanLimitGet", TelvFanLimitGet(addr, round & 1, &byte), TELV_OK);
    check("fan limit read back", byte, value);
    check("VoltLimitSet", TelvVoltLimitSet(addr, ch, round & 1, value), TELV_OK);
    check("VoltLimitGet", TelvVoltLimitGet(addr, ch, round & 1, &byte), TELV_OK);
    check("volt limit read back", byte, value);
    check("TempLimitSet", TelvTempLimitSet(addr, 2, value & 7), TELV_OK);
    check("TempLimitGet", TelvTempLimitGet(addr, 2, &byte), TELV_OK);
    check("temp limit read back", byte, value & 7u);
    check("FanDivisorSet", TelvFanDivisorSet(addr, round & 1, value & 3), TELV_OK);
    check("FanDivisorGet", TelvFanDivisorGet(addr, round & 1, &byte), TELV_OK);
    check("divisor read back", byte, value & 3u);
    check("StatusGet", TelvStatusGet(addr, &byte, &second), TELV_OK);
    check("VidGet", TelvVidGet(addr, &byte), TELV_OK);
    check("DacSet", TelvDacSet(addr, value), TELV_OK);
    return err;
  }
};

TEST_F(StressTest, SamplerCallersAndChipCyclesShareTheLibrary) {
  for (uint8_t addr = 0x2C; addr <= 0x2F; ++addr)
    for (uint8_t i = 0; i < 11; ++i)
      host->SetReg(addr, static_cast<uint8_t>(0x20 + i), Reading(addr, i));
  host->SetLogging(false);
  for (uint8_t addr = 0x2C; addr <= 0x2E; ++addr) ASSERT_EQ(TelvInit(addr), TELV_OK);

  std::shared_mutex contract;  // shared: ordinary calls; exclusive: TelvInit and TelvDeInit
  std::atomic<bool> callers_done{false};
  std::atomic<uint32_t> failures{0};
  std::vector<std::string> errors(4);

  std::thread clock([&callers_done] {
    while (!callers_done.load()) platform::AdvanceClock(250);
  });
  std::thread cycler([&] {
    for (uint32_t i = 0; i < kLifeCycles; ++i) {
      {
        std::unique_lock<std::shared_mutex> alone(contract);
        if (TelvInit(kCycledChip) != TELV_OK) errors[3] += "TelvInit failed; ";
      }
      std::this_thread::yield();
      {
        std::unique_lock<std::shared_mutex> alone(contract);
        if (TelvDeInit(kCycledChip) != 3) errors[3] += "TelvDeInit did not leave 3; ";
      }
    }
  });
  std::vector<std::thread> callers;
  for (uint8_t t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      const auto addr = static_cast<uint8_t>(0x2C + t);
      for (uint32_t round = 0; round < kCallerRounds; ++round) {
        std::shared_lock<std::shared_mutex> shared(contract);
        const std::string err = CallerRound(addr, round);
        if (!err.empty() && errors[t].size() < 400) errors[t] += err;
        if (!err.empty()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  cycler.join();
  callers_done.store(true);
  clock.join();

  EXPECT_EQ(failures.load(), 0u);
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_GT(host->RequestCount(), 0u);
  // The sampler reached every chip the callers own.
  uint8_t temp = 0;
  for (uint8_t addr = 0x2C; addr <= 0x2E; ++addr) {
    ASSERT_TRUE(platform::AdvanceClock(1000));
    ASSERT_EQ(TelvTempGet(addr, &temp), TELV_OK);
    EXPECT_EQ(temp, Reading(addr, 7));
  }
  EXPECT_EQ(TelvDeInit(0x2C), 2u);
  EXPECT_EQ(TelvDeInit(0x2D), 1u);
  EXPECT_EQ(TelvDeInit(0x2E), 1u);
  EXPECT_EQ(host->ClosedHandleRequests(), 0u);
}

}  // namespace
}  // namespace telv::test
