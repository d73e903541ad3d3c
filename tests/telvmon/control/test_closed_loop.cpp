// The control loop closed over a simulated chip whose temperature answers to its DAC: a heat
// input that steps up and back down, cooling that grows with the fan, a fan that lags its DAC.
// Each phase settles: no DAC change and at most one degree of movement once settled, and the DAC
// never below what the curve asks. With TELV_CONTROL_CSV set, the run is written there for the
// plot in the README (scripts/plot-control.sh).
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
};

class TelvmonClosedLoopTest : public telv::test::TelvTest {};

// Runs the loop for `phases` heat inputs of `seconds` each.
std::vector<Sample> RunLoop(telv::sim::SimHost* host, const ControlSection& section,
                            const std::vector<double>& phases, int seconds,
                            const std::function<void(uint64_t)>& advance) {
  telv::sim::ThermalModel model;
  model.celsius = model.measured = 30;
  Config config;
  ChipSession session({section.chip}, false, config);
  Controller controller({section}, SessionPort(&session));
  std::vector<Sample> run;
  for (size_t phase = 0; phase < phases.size(); ++phase) {
    model.heat = phases[phase];
    for (int s = 0; s < seconds; ++s) {
      host->SetReg(section.chip, 0x27, model.Reading());
      advance(1000);
      Snapshot snapshot = session.Read();
      controller.Step(&snapshot);
      const uint8_t dac = host->Reg(section.chip, 0x19);
      const int reading = static_cast<int8_t>(model.Reading());
      run.push_back({static_cast<int>(phase) * seconds + s, model.heat, model.celsius, reading, dac,
                     CurveAt(section.curve, reading)});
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

  if (const char* csv = std::getenv("TELV_CONTROL_CSV")) {
    if (FILE* f = std::fopen(csv, "w")) {
      std::fprintf(f, "second,heat,celsius,reading,dac,target\n");
      for (const Sample& s : run)
        std::fprintf(f, "%d,%.2f,%.3f,%d,%d,%.1f\n", s.second, s.heat, s.celsius, s.reading, s.dac,
                     s.target);
      std::fclose(f);
    }
  }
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

}  // namespace
}  // namespace telvmon
