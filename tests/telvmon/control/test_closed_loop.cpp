// The control loop closed over a simulated chip whose temperature answers to its DAC: a heat
// input that steps up and back down, cooling that grows with the fan, a fan that lags its DAC.
// Each phase settles: no DAC change and at most one degree of movement once settled, and the DAC
// never below what the curve asks. The same run with a hysteresis of 0 and a spell of failing
// reads shows what the hysteresis and the fail-safe value do; with TELV_CONTROL_CSV set, those
// runs are written there for the plot in the README (scripts/plot-control.sh).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "chips/chip_session.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/curve.h"
#include "control/session_port.h"
#include "fixture.h"
#include "sim/thermal_model.h"

namespace telvmon {
namespace {

struct Sample {
  int second;
  double heat;
  double celsius;  // the model's temperature
  int reading;     // the chip's temperature byte, degrees C
  int dac;
  double target;  // the curve at the reading
  bool failsafe;  // the control step failed safe
};

// Seconds [from, to) of the run in which every read of the chip's status and temperature
// registers fails.
struct ReadFault {
  int from = -1;
  int to = -1;
};

class TelvmonClosedLoopTest : public telv::test::TelvTest {};

// Runs the loop for `phases` heat inputs of `seconds` each.
std::vector<Sample> RunLoop(telv::sim::SimHost* host, const ControlSection& section,
                            const std::vector<double>& phases, int seconds,
                            const std::function<void(uint64_t)>& advance,
                            ReadFault fault = {}) {
  telv::sim::ThermalModel model;
  model.celsius = model.measured = 30;
  Config config;
  ChipSession session({section.chip}, false, config);
  Controller controller({section}, SessionPort(&session));
  std::vector<Sample> run;
  for (size_t phase = 0; phase < phases.size(); ++phase) {
    model.heat = phases[phase];
    for (int s = 0; s < seconds; ++s) {
      const int second = static_cast<int>(phase) * seconds + s;
      if (second == fault.from) {
        for (const int reg : {0x27, 0x41})
          host->AddFault({section.chip, reg, telv::sim::Dir::kRead});
      }
      if (second == fault.to) host->ClearFaults();
      host->SetReg(section.chip, 0x27, model.Reading());
      advance(1000);
      Snapshot snapshot = session.Read();
      controller.Step(&snapshot);
      const bool failsafe = !snapshot.control.empty() && snapshot.control[0].failsafe;
      const uint8_t dac = host->Reg(section.chip, 0x19);
      const int reading = static_cast<int8_t>(model.Reading());
      run.push_back({second, model.heat, model.celsius, reading, dac,
                     CurveAt(section.curve, reading), failsafe});
      model.Advance(1.0, dac);
    }
  }
  return run;
}

TEST_F(TelvmonClosedLoopTest, SettlesWithoutOscillatingAndNeverBelowTheCurve) {
  ControlSection section;
  section.chip = 0x2C;
  section.sources = {0x2C};
  section.curve = {{40, 64}, {60, 160}, {75, 255}};
  section.hysteresis = 3;
  constexpr int kPhase = 400;
  constexpr int kSettled = 150;  // the last seconds of each phase
  const std::vector<double> phases = {1.0, 1.6, 1.0};
  const auto run =
      RunLoop(host.get(), section, phases, kPhase, [this](uint64_t ms) { Advance(ms); });

  for (const Sample& s : run) {
    ASSERT_GE(s.dac, std::lround(s.target)) << "second " << s.second << ": below the curve";
  }
  for (size_t phase = 0; phase < phases.size(); ++phase) {
    SCOPED_TRACE(phase);
    const size_t end = (phase + 1) * kPhase;
    int changes = 0;
    int low = 127;
    int high = -128;
    for (size_t i = end - kSettled; i < end; ++i) {
      if (run[i].dac != run[i - 1].dac) ++changes;
      low = std::min(low, run[i].reading);
      high = std::max(high, run[i].reading);
    }
    EXPECT_EQ(changes, 0) << "the DAC still moves once the phase has settled";
    EXPECT_LE(high - low, 1) << "the temperature still swings: " << low << " to " << high;
    // Settled where the curve and the cooling meet, not pinned at either end.
    EXPECT_GT(run[end - 1].dac, 64);
    EXPECT_LT(run[end - 1].dac, 255);
  }
  // The heat step raises the fan at once: within ten seconds of the step the DAC is higher.
  EXPECT_GT(run[kPhase + 10].dac, run[kPhase - 1].dac);
}

// The plot's runs: the heat above with a hysteresis of 3 and of 0 degrees C, each with 30 s of
// failing status and temperature reads early in the hot phase. Without the band the DAC follows
// each flicker of the reading and never settles; the failing reads put the DAC at its fail-safe
// value in the step they begin, and the curve comes back after three good steps once they end.
TEST_F(TelvmonClosedLoopTest, WithoutHysteresisTheDacHuntsAndFailingReadsFailSafe) {
  constexpr int kPhase = 400;
  constexpr int kSettled = 150;
  constexpr int kGoodSteps = 3;
  const std::vector<double> phases = {1.0, 1.6, 1.0};
  const ReadFault fault{kPhase + 60, kPhase + 90};
  auto run_with = [&](double hysteresis) {
    ControlSection section;
    section.chip = 0x2C;
    section.sources = {0x2C};
    section.curve = {{40, 64}, {60, 160}, {75, 255}};
    section.hysteresis = hysteresis;
    return RunLoop(host.get(), section, phases, kPhase, [this](uint64_t ms) { Advance(ms); },
                   fault);
  };
  const auto banded = run_with(3);
  const auto bare = run_with(0);
  ASSERT_EQ(banded.size(), bare.size());

  if (const char* csv = std::getenv("TELV_CONTROL_CSV")) {
    if (FILE* f = std::fopen(csv, "w")) {
      std::fprintf(f,
                   "second,heat,celsius3,reading3,dac3,target3,failsafe3,celsius0,reading0,dac0,"
                   "target0,failsafe0,fault\n");
      for (size_t i = 0; i < banded.size(); ++i) {
        const Sample& a = banded[i];
        const Sample& b = bare[i];
        std::fprintf(f, "%d,%.2f,%.3f,%d,%d,%.1f,%d,%.3f,%d,%d,%.1f,%d,%d\n", a.second, a.heat,
                     a.celsius, a.reading, a.dac, a.target, a.failsafe ? 1 : 0, b.celsius,
                     b.reading, b.dac, b.target, b.failsafe ? 1 : 0,
                     a.second >= fault.from && a.second < fault.to ? 1 : 0);
      }
      std::fclose(f);
    }
  }

  auto settled_changes = [&](const std::vector<Sample>& run) {
    int changes = 0;
    for (size_t phase = 0; phase < phases.size(); ++phase) {
      const size_t end = (phase + 1) * kPhase;
      for (size_t i = end - kSettled; i < end; ++i)
        if (run[i].dac != run[i - 1].dac) ++changes;
    }
    return changes;
  };
  EXPECT_EQ(settled_changes(banded), 0);
  EXPECT_GT(settled_changes(bare), 10) << "without a hysteresis the DAC follows the flicker";

  for (const auto* run : {&banded, &bare}) {
    SCOPED_TRACE(run == &banded ? "hysteresis 3" : "hysteresis 0");
    for (const Sample& s : *run) {
      ASSERT_GE(s.dac, std::lround(s.target)) << "second " << s.second << ": below the curve";
      if (s.second >= fault.from && s.second < fault.to) {
        ASSERT_TRUE(s.failsafe) << "second " << s.second;
        ASSERT_EQ(s.dac, 255) << "second " << s.second;
      }
    }
    EXPECT_FALSE((*run)[fault.from - 1].failsafe);
    EXPECT_LT((*run)[fault.from - 1].dac, 255);
    // The reads answer from fault.to on; the step after the third good one follows the curve.
    EXPECT_TRUE((*run)[fault.to + kGoodSteps - 1].failsafe);
    EXPECT_FALSE((*run)[fault.to + kGoodSteps].failsafe);
    EXPECT_LT((*run)[fault.to + kGoodSteps + 10].dac, 255);
  }
}

}  // namespace
}  // namespace telvmon
