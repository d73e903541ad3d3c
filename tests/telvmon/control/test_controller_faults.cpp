// The controller against fake chips with fault hooks, in fake time, one step a second: a source
// at 45 degrees C that heats to 90 while a fault hides it must put the DAC at its fail-safe value,
// and each case prints how long that took. The curve is [[40, 64], [60, 160], [75, 255]]; the
// fail-safe value 250 tells it apart from the curve's top.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/controller.h"

namespace telvmon {
namespace {

constexpr uint8_t kFailsafe = 250;
constexpr uint8_t kProgrammed = 50;  // temperature limit 1 as serve programmed it
constexpr uint32_t kIoError = 1117;

// One fake chip: what the sampler's cache and the getters give, and its registers.
struct FakeChip {
  bool present = true;     // read by this server at all
  bool ready = true;       // initialised
  int celsius = 45;        // what the chip would measure now
  int frozen = 45;         // what it holds while it does not convert
  bool converting = true;  // START set
  uint32_t result = 0;     // the failure of this read, as the session records it
  std::string failed_call;
  bool measured = true;  // the getters succeeded
  uint8_t limit = kProgrammed;
  uint8_t dac = 0;
  bool fail_writes = false;
  bool fail_limit_reads = false;
};

class FakeBus {
 public:
  std::map<uint8_t, FakeChip> chips{{0x2C, {}}, {0x2D, {}}};
  int64_t now = 0;
  uint64_t sequence = 0;
  bool repeat_snapshot = false;  // the reader hands over the last snapshot again
  int transfers = 0;             // DAC writes and read-backs: the control's own bus traffic
  int limit_reads = 0;
  int restarts = 0;

  DacPort Port() {
    DacPort port;
    port.write = [this](uint8_t chip, uint8_t value) -> uint32_t {
      ++transfers;
      FakeChip& c = chips.at(chip);
      if (c.fail_writes) {
        c.ready = false;  // the library releases a chip whose DAC write failed
        return kIoError;
      }
      c.dac = value;
      return 0;
    };
    port.ready = [this](uint8_t chip) { return chips.at(chip).ready; };
    port.reinit = [this](uint8_t chip) {
      FakeChip& c = chips.at(chip);
      c.ready = !c.fail_writes;
      return c.ready;
    };
    port.read_limit = [this](uint8_t chip, uint8_t* limit) -> uint32_t {
      ++transfers;
      ++limit_reads;
      const FakeChip& c = chips.at(chip);
      if (c.fail_limit_reads) return kIoError;
      *limit = c.limit;
      return 0;
    };
    port.restart = [this](uint8_t chip) {
      ++restarts;
      FakeChip& c = chips.at(chip);
      c.limit = kProgrammed;  // TelvInit and the settings program it again
      c.converting = true;    // and TelvInit sets START
      c.ready = true;
      return true;
    };
    port.now_ms = [this] { return now; };
    return port;
  }

  // A chip reset at power-on values: limits 0, the DAC at full scale, START cleared, so that
  // its reading freezes where it was.
  void Reset(uint8_t chip) {
    FakeChip& c = chips.at(chip);
    c.limit = 0x00;
    c.dac = 0xFF;
    c.converting = false;
    c.frozen = c.celsius;
  }

  Snapshot Read() {
    Snapshot snapshot;
    snapshot.sequence = repeat_snapshot ? sequence : ++sequence;
    for (const auto& [addr, c] : chips) {
      if (!c.present) continue;
      ChipSnapshot chip;
      chip.addr = addr;
      chip.result = c.result;
      chip.failed_call = c.failed_call;
      chip.measured = c.measured && c.result == 0;
      chip.temp = static_cast<uint8_t>(c.converting ? c.celsius : c.frozen);
      // The session reads the limits right after the programming, then every five minutes.
      chip.temp_limit[kCheckedLimit] = kProgrammed;
      snapshot.chips.push_back(chip);
    }
    return snapshot;
  }
};

ControlSection Section(std::vector<uint8_t> sources) {
  ControlSection section;
  section.chip = 0x2C;
  section.sources = std::move(sources);
  section.curve = {{40, 64}, {60, 160}, {75, 255}};
  section.hysteresis = 2;
  section.failsafe = kFailsafe;
  return section;
}

class ControllerFaults : public ::testing::Test {
 protected:
  void Start(std::vector<uint8_t> sources) {
    controller_.emplace(std::vector<ControlSection>{Section(std::move(sources))}, bus.Port());
    for (int i = 0; i < 3; ++i) Step();
  }
  ControlReading Step() {
    bus.now += 1000;
    Snapshot snapshot = bus.Read();
    controller_->Step(&snapshot);
    for (std::string& line : controller_->TakeEvents()) events.push_back(line);
    return snapshot.control.at(0);
  }
  Controller& controller() { return *controller_; }

  FakeBus bus;
  std::vector<std::string> events;

 private:
  std::optional<Controller> controller_;
};

struct FaultCase {
  const char* name;
  std::vector<uint8_t> sources;
  int start_celsius;                    // every chip, before the fault
  std::function<void(FakeBus&)> fault;  // the fault, and the heat it hides
  std::function<void(FakeBus&)> heal;
  int64_t within_ms;  // the fail-safe value is on the DAC this long after the fault at most
                      // (steps once a second: 1000 is the first step after it)
  const char* reason;
  uint8_t resumed;  // the DAC once control resumes
};

void Hide(FakeChip* c) {
  c->result = kIoError;  // the getter of a value the sampler has not read
  c->failed_call = "TelvTempGet";
  c->celsius = 90;
}

// Every path that must not leave the DAC on the curve of a reading it did not get.
TEST_F(ControllerFaults, EachFaultPutsTheFailsafeValueOnTheDacAndControlResumesAfterThreeGood) {
  const FaultCase cases[] = {
      {"temperature getter fails while the status read succeeds",
       {0x2C},
       45,
       [](FakeBus& b) { Hide(&b.chips[0x2C]); },
       [](FakeBus& b) { b.chips[0x2C].result = 0; },
       1000,
       "source 0x2c: TelvTempGet failed",
       255},
      {"readings not sampled in this read",
       {0x2C},
       45,
       [](FakeBus& b) { b.chips[0x2C].measured = false; },
       [](FakeBus& b) { b.chips[0x2C].measured = true; },
       1000,
       "source 0x2c: its readings were not sampled",
       98},
      {"the same snapshot again",
       {0x2C},
       45,
       [](FakeBus& b) { b.repeat_snapshot = true; },
       [](FakeBus& b) { b.repeat_snapshot = false; },
       1000,
       "the readings are not newer",
       98},
      {"90 then -1 degrees C",
       {0x2C},
       90,
       [](FakeBus& b) { b.chips[0x2C].celsius = -1; },
       [](FakeBus&) {},
       1000,
       "source 0x2c moved from 90 to -1 degrees C in one step",
       64},
      {"chip reset: limits at power-on values, conversions stopped",
       {0x2C},
       45,
       [](FakeBus& b) {
         b.Reset(0x2C);
         b.chips[0x2C].celsius = 90;
       },
       [](FakeBus&) {},
       kCheckMs + 1000,
       "chip 0x2c: temperature limit 1 reads 0x00, serve programmed 0x32",
       255},
      // The chip session writes the limits of a chip that answers again, so the read-back
      // finds them; its conversions stay stopped until TelvInit.
      {"silent, then back from a power cycle",
       {0x2C},
       45,
       [](FakeBus& b) {
         b.chips[0x2C].result = kIoError;
         b.chips[0x2C].failed_call = "TelvStatusGet";
         b.Reset(0x2C);
         b.chips[0x2C].celsius = 90;
       },
       [](FakeBus& b) {
         b.chips[0x2C].result = 0;
         b.chips[0x2C].limit = kProgrammed;
       },
       1000,
       "source 0x2c: TelvStatusGet failed",
       255},
      {"read-back of the limit fails",
       {0x2C},
       45,
       [](FakeBus& b) { b.chips[0x2C].fail_limit_reads = true; },
       [](FakeBus& b) { b.chips[0x2C].fail_limit_reads = false; },
       kCheckMs + 1000,
       "chip 0x2c: reading back temperature limit 1 failed",
       98},
      {"second source reset",
       {0x2C, 0x2D},
       45,
       [](FakeBus& b) {
         b.Reset(0x2D);
         b.chips[0x2D].celsius = 90;
       },
       [](FakeBus&) {},
       kCheckMs + 1000,
       "chip 0x2d: temperature limit 1 reads 0x00",
       255},
      {"second source's getter fails",
       {0x2C, 0x2D},
       45,
       [](FakeBus& b) { Hide(&b.chips[0x2D]); },
       [](FakeBus& b) { b.chips[0x2D].result = 0; },
       1000,
       "source 0x2d: TelvTempGet failed",
       255},
      {"second source not read by this server",
       {0x2C, 0x2D},
       45,
       [](FakeBus& b) {
         b.chips[0x2D].present = false;
         b.chips[0x2D].celsius = 90;
       },
       [](FakeBus& b) { b.chips[0x2D].present = true; },
       1000,
       "source 0x2d is not read by this server",
       255},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    bus = FakeBus{};
    for (auto& [addr, chip] : bus.chips) chip.celsius = chip.frozen = c.start_celsius;
    events.clear();
    Start(c.sources);
    // The worst moment for a fault that only the read-back finds: right after one.
    const int reads = bus.limit_reads;
    for (int i = 0; i < 5 && bus.limit_reads == reads; ++i) ASSERT_FALSE(Step().failsafe);
    ASSERT_GT(bus.limit_reads, reads);
    const int64_t planted = bus.now;
    c.fault(bus);
    ControlReading reading;
    int64_t took = -1;
    for (int step = 0; step < 8 && took < 0; ++step) {
      reading = Step();
      if (reading.failsafe && bus.chips[0x2C].dac == kFailsafe) took = bus.now - planted;
    }
    std::printf("     %s: fail-safe after %lld ms\n", c.name, static_cast<long long>(took));
    ASSERT_GE(took, 0) << "never failed safe";
    EXPECT_LE(took, c.within_ms);
    EXPECT_EQ(reading.reason.rfind(c.reason, 0), 0u) << reading.reason;
    EXPECT_EQ(reading.failsafe_entries, 1u);

    c.heal(bus);
    int steps = 0;
    while (Step().failsafe && steps < 20) {
      ++steps;
      EXPECT_EQ(bus.chips[0x2C].dac, kFailsafe) << "until the streak is complete";
    }
    // The third good step writes the curve again; after a reset the reading jumps from the
    // frozen value to the hot one, and that is a doubt of its own.
    EXPECT_GE(steps, kGoodStepsToResume - 1);
    EXPECT_LE(steps, kGoodStepsToResume + 1);
    EXPECT_EQ(bus.chips[0x2C].dac, c.resumed);
    // One line into the fail-safe value, one back out.
    EXPECT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  }
}

// A chip whose transfers failed is initialised afresh when it answers again; one whose cache
// getters failed (the sampler has not read it since its initialisation) is not, or every fresh
// initialisation would be followed by another.
TEST_F(ControllerFaults, OnlyAChipWhoseTransfersFailedIsInitialisedAfreshWhenItAnswersAgain) {
  Start({0x2C});
  struct Case {
    const char* call;
    int restarts;
  };
  for (const Case c : {Case{"TelvTempGet", 0}, Case{"TelvVoltGet", 0}, Case{"TelvStatusGet", 1},
                       Case{"TelvTempLimitGet", 1}}) {
    SCOPED_TRACE(c.call);
    bus.restarts = 0;
    bus.chips[0x2C].result = kIoError;
    bus.chips[0x2C].failed_call = c.call;
    Step();
    bus.chips[0x2C].result = 0;
    for (int i = 0; i < 6; ++i) Step();
    EXPECT_EQ(bus.restarts, c.restarts);
  }
}

// Several sources: the hottest drives the DAC, whichever it is.
TEST_F(ControllerFaults, TheHottestSourceDrivesTheDac) {
  bus.chips[0x2D].celsius = 55;
  Start({0x2C, 0x2D});
  EXPECT_EQ(bus.chips[0x2C].dac, 146) << "f(55 + 2) = 145.6, from 0x2d";
  for (int celsius = 46; celsius <= 60; celsius += 7) {  // 0x2c overtakes 0x2d
    bus.chips[0x2C].celsius = celsius;
    Step();
  }
  EXPECT_EQ(bus.chips[0x2C].dac, 160) << "f(60), rising with 0x2c";
}

// A reset chip is initialised afresh, which starts its conversions; its DAC, which the reset put
// at full scale, gets the fail-safe value first.
TEST_F(ControllerFaults, AResetChipIsInitialisedAfreshAndTheHeatItHidSeen) {
  Start({0x2C});
  bus.Reset(0x2C);
  bus.chips[0x2C].celsius = 90;  // measured only once the chip converts again
  bus.chips[0x2C].dac = 0;       // whatever the reset left
  for (int i = 0; i < 5 && bus.restarts == 0; ++i) Step();
  EXPECT_EQ(bus.restarts, 1);
  EXPECT_EQ(bus.chips[0x2C].dac, kFailsafe);
  EXPECT_TRUE(bus.chips[0x2C].converting);
  // The reading jumps from the frozen 45 to 90, a doubt of its own; three consistent readings.
  for (int i = 0; i < kGoodStepsToResume + 1; ++i) Step();
  EXPECT_EQ(bus.chips[0x2C].dac, 255) << "f(90) once the chip converts again";
}

// Reloads that write nothing to the chips keep a section's read-back going: a chip reset while
// a file of the same settings is reloaded every second is still caught within five seconds.
// (Taken afresh at each reload, the programmed limit would be read back never.)
TEST_F(ControllerFaults, ReloadsThatWriteNothingKeepTheReadBackGoing) {
  Start({0x2C, 0x2D});
  for (int i = 0; i < 4; ++i) Step();
  bus.Reset(0x2D);
  int64_t took = -1;
  const int64_t reset = bus.now;
  for (int i = 0; i < 10 && took < 0; ++i) {
    controller().Reconfigure({Section({0x2C, 0x2D})}, {});
    Step();
    if (bus.restarts > 0) took = bus.now - reset;
  }
  ASSERT_GT(took, 0) << "the reset chip was never read back";
  EXPECT_LE(took, 5000);
  EXPECT_EQ(bus.chips[0x2C].dac, kFailsafe) << "the doubt reached the DAC";
}

// What serve wrote is written again every few seconds, so that a DAC changed behind serve's back
// holds the curve's value again within five seconds, and that costs the bus little.
TEST_F(ControllerFaults, TheDacIsWrittenAgainWithinFiveSecondsAndControlCostsLittle) {
  Start({0x2C});
  bus.chips[0x2C].dac = 0;  // another bus master, firmware
  int64_t took = -1;
  const int64_t changed = bus.now;
  for (int i = 0; i < 10 && took < 0; ++i) {
    Step();
    if (bus.chips[0x2C].dac == 98) took = bus.now - changed;
  }
  std::printf("     DAC changed behind serve: written again after %lld ms\n",
              static_cast<long long>(took));
  ASSERT_GT(took, 0);
  EXPECT_LE(took, 5000);

  // A steady hour of two sources: the DAC rewrite and the read-backs of both chips.
  ControlSection two = Section({0x2C, 0x2D});
  controller().Reconfigure({two});
  bus.transfers = 0;
  constexpr int kSteps = 3600;
  for (int i = 0; i < kSteps; ++i) Step();
  const double per_second = static_cast<double>(bus.transfers) / kSteps;
  std::printf("     control's own transfers: %.2f a second\n", per_second);
  EXPECT_LE(per_second, 3.0);
  EXPECT_GE(per_second, 0.5) << "a rewrite every 4 s and two read-backs every 4 s";
}

// Status reads flapping, one second bad in four and a half: the streak needed to resume doubles
// with each entry within five minutes, so the DAC stays at its fail-safe value instead of
// swinging, with one log line for each change of state.
TEST_F(ControllerFaults, AFlappingSourceHoldsTheFailsafeValueWithFewLogLines) {
  Start({0x2C});
  ControlReading reading;
  for (int i = 0; i < 600; ++i) {  // ten minutes; 1 s bad, 3.5 s good ~ 1 step bad in 4.5
    const bool bad = (i * 2) % 9 < 2;
    bus.chips[0x2C].result = bad ? kIoError : 0;
    bus.chips[0x2C].failed_call = "TelvStatusGet";
    reading = Step();
  }
  std::printf("     flapping for 10 minutes: %llu fail-safe entries, %zu log lines\n",
              static_cast<unsigned long long>(reading.failsafe_entries), events.size());
  EXPECT_TRUE(reading.failsafe);
  EXPECT_LE(reading.failsafe_entries, 3u);
  EXPECT_LE(events.size(), 5u) << ::testing::PrintToString(events);
}

TEST_F(ControllerFaults, TheStreakNeededDoublesWithEachEntryWithinFiveMinutesUpToSixty) {
  Start({0x2C});
  std::vector<int> needed;
  for (int entry = 0; entry < 7; ++entry) {
    bus.chips[0x2C].measured = false;
    Step();
    bus.chips[0x2C].measured = true;
    int good = 1;
    while (Step().failsafe && good < 100) ++good;
    needed.push_back(good);
  }
  EXPECT_EQ(needed, (std::vector<int>{3, 6, 12, 24, 48, 60, 60}));
  // Five quiet minutes later an entry needs three again.
  for (int i = 0; i < 300; ++i) Step();
  bus.chips[0x2C].measured = false;
  Step();
  bus.chips[0x2C].measured = true;
  int good = 1;
  while (Step().failsafe && good < 100) ++good;
  EXPECT_EQ(good, kGoodStepsToResume);
}

}  // namespace
}  // namespace telvmon
