// A chip's temperature that answers to its DAC, for closed-loop tests of fan control: a heat
// input, cooling towards the ambient temperature through a conductance that grows with the fan's
// speed, and a fan that follows its DAC value with a lag of a few seconds, as a real fan spins up
// and down. The sensor adds a little noise, as a real one does, so that a reading near the
// boundary of two whole degrees flickers between them.
#pragma once

#include <cstdint>

namespace telv::sim {

struct ThermalModel {
  double ambient = 25;          // degrees C
  double heat = 1.0;            // heat input, W
  double still_cooling = 0.02;  // W per K with the fan stopped
  double fan_cooling = 0.08;    // W per K more with the fan at full speed (DAC 255)
  double capacity = 2.0;        // J per K
  double fan_lag = 3.0;         // s, the fan's time constant
  double noise = 0.6;           // degrees C either way that the sensor may add
  double celsius = 25;          // the chip's temperature now
  double fan = 0;               // the fan's speed now, 0 to 1
  double measured = 25;         // what the sensor read at the end of the last Advance
  uint32_t seed = 1;            // the noise's generator: the same run every time

  // Moves the model on by `seconds` with the DAC at `dac`.
  void Advance(double seconds, uint8_t dac);
  // The temperature byte the chip reports from the last measurement: whole degrees, two's
  // complement.
  uint8_t Reading() const;
};

}  // namespace telv::sim
