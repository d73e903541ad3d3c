#include "control/controller.h"

#include <algorithm>

#include "base/format.h"
#include "base/result_text.h"
#include "control/curve.h"

namespace telvmon {
namespace {

ControlReading FreshReading(const ControlSection& section) {
  ControlReading reading;
  reading.chip = section.chip;
  reading.source = section.source;
  return reading;
}

// Why the source's temperature cannot be trusted in this step; empty when it can.
std::string SourceDoubt(const ControlSection& section, const Snapshot& snapshot) {
  const auto source = std::find_if(snapshot.chips.begin(), snapshot.chips.end(),
                                   [&](const ChipSnapshot& c) { return c.addr == section.source; });
  std::string reason;
  if (source == snapshot.chips.end()) {
    Appendf(&reason, "source 0x%02x is not read by this server", section.source);
  } else if (source->result != 0) {
    const std::string call = source->failed_call.empty() ? "TelvInit" : source->failed_call;
    Appendf(&reason, "source 0x%02x: %s failed: %s (%u)", section.source, call.c_str(),
            ResultText(source->result), source->result);
  } else {
    const int celsius = Celsius(source->temp);
    if (celsius < kLowestCelsius || celsius > kHighestCelsius)
      Appendf(&reason,
              "source 0x%02x reads %d degrees C (byte 0x%02x), outside what the chip measures",
              section.source, celsius, source->temp);
  }
  return reason;
}

}  // namespace

Controller::Controller(std::vector<ControlSection> sections, DacPort port)
    : port_(std::move(port)) {
  Reconfigure(std::move(sections));
}

const std::vector<ControlSection>& Controller::sections() const { return sections_; }

std::vector<std::string> Controller::TakeEvents() {
  std::vector<std::string> events;
  events.swap(events_);
  return events;
}

void Controller::Doubt(Loop* loop, const std::string& reason) {
  ControlReading& reading = loop->reading;
  loop->good = 0;
  if (!reading.failsafe || reading.reason != reason) {
    std::string event = Hex(reading.chip) + ": DAC to its fail-safe value ";
    Appendf(&event, "%u: %s", loop->section.failsafe, reason.c_str());
    events_.push_back(event);
  }
  reading.failsafe = true;
  reading.reason = reason;
}

uint32_t Controller::WriteDac(Loop* loop, uint8_t value) {
  const uint32_t rc = port_.write(loop->section.chip, value);
  if (rc != 0) {
    // The library released the chip (its rule for a failed DAC write).
    loop->released = true;
    return rc;
  }
  loop->reading.written = true;
  loop->reading.dac = value;
  return rc;
}

bool Controller::WriteFailsafe(Loop* loop) {
  const uint8_t value = loop->section.failsafe;
  const uint32_t rc = WriteDac(loop, value);
  if (rc == 0) return true;
  // The next step initialises the chip again.
  std::string event;
  Appendf(&event, "0x%02x: writing the fail-safe value %u failed: %s (%u)", loop->section.chip,
          value, ResultText(rc), rc);
  events_.push_back(event);
  return false;
}

bool Controller::Write(Loop* loop, uint8_t value) {
  const uint8_t chip = loop->section.chip;
  const uint32_t rc = WriteDac(loop, value);
  if (rc == 0) return true;
  // A failed write released the chip: initialise it again, apply its configuration, and write
  // the fail-safe value before anything else.
  std::string reason;
  Appendf(&reason, "writing DAC value %u failed: %s (%u); initialising the chip again", value,
          ResultText(rc), rc);
  Doubt(loop, reason);
  if (port_.reinit(chip)) {
    loop->released = false;
    WriteFailsafe(loop);
  }
  return false;
}

void Controller::StepLoop(Loop* loop, const Snapshot& snapshot) {
  const ControlSection& section = loop->section;
  ControlReading& reading = loop->reading;
  reading.has_target = false;

  // The DAC's own chip must be initialised before its DAC is written.
  if (loop->released || !port_.ready(section.chip)) {
    if (!port_.reinit(section.chip)) {
      Doubt(loop, "chip " + Hex(section.chip) +
                      " cannot be initialised, so its DAC cannot be written; trying again");
      return;
    }
    loop->released = false;
    Doubt(loop, "chip " + Hex(section.chip) + " initialised again");
    WriteFailsafe(loop);
    return;
  }

  const std::string doubt = SourceDoubt(section, snapshot);
  if (!doubt.empty()) {
    Doubt(loop, doubt);
    if (!reading.written || reading.dac != section.failsafe) Write(loop, section.failsafe);
    return;
  }
  const ChipSnapshot& source =
      *std::find_if(snapshot.chips.begin(), snapshot.chips.end(),
                    [&](const ChipSnapshot& c) { return c.addr == section.source; });
  const double celsius = static_cast<int8_t>(source.temp);
  reading.has_target = true;
  reading.target = CurveAt(section.curve, celsius);
  ++loop->good;
  if (reading.failsafe) {
    if (loop->good < kGoodStepsToResume) {
      if (!reading.written || reading.dac != section.failsafe) Write(loop, section.failsafe);
      return;
    }
    reading.failsafe = false;
    reading.reason.clear();
    std::string event = Hex(section.chip) + ": DAC back on its curve after ";
    Appendf(&event, "%d good readings in a row", kGoodStepsToResume);
    events_.push_back(event);
  }
  const uint8_t current = reading.written ? reading.dac : section.failsafe;
  const uint8_t value = ControlStep(section.curve, section.hysteresis, celsius, current);
  if (!reading.written || value != reading.dac) Write(loop, value);
}

void Controller::Step(Snapshot* snapshot) {
  snapshot->control.clear();
  for (Loop& loop : loops_) {
    StepLoop(&loop, *snapshot);
    snapshot->control.push_back(loop.reading);
  }
}

void Controller::Reconfigure(std::vector<ControlSection> sections) {
  std::vector<Loop> loops;
  for (const ControlSection& section : sections) {
    auto kept = std::find_if(loops_.begin(), loops_.end(),
                             [&](const Loop& l) { return l.section.chip == section.chip; });
    Loop loop;
    if (kept != loops_.end()) {
      loop = *kept;
      loops_.erase(kept);
    } else {
      loop.reading = FreshReading(section);
    }
    loop.section = section;
    loop.reading.source = section.source;
    loops.push_back(std::move(loop));
  }
  // What is left of the old loops is no longer controlled: fail-safe before letting go.
  for (Loop& gone : loops_) {
    std::string event = Hex(gone.section.chip) + ": control ends";
    const bool ready =
        (!gone.released && port_.ready(gone.section.chip)) || port_.reinit(gone.section.chip);
    if (ready && WriteFailsafe(&gone))
      Appendf(&event, "; DAC left at its fail-safe value %u", gone.section.failsafe);
    else
      event += "; the fail-safe value could not be written";
    events_.push_back(event);
  }
  loops_ = std::move(loops);
  sections_ = std::move(sections);
}

bool Controller::FailSafeAll() {
  bool all = true;
  for (Loop& loop : loops_) {
    const uint8_t chip = loop.section.chip;
    bool ok = false;
    if ((!loop.released && port_.ready(chip)) || port_.reinit(chip)) {
      loop.released = false;
      ok = WriteFailsafe(&loop);
      // One more try after the release that a failed write makes.
      if (!ok && port_.reinit(chip)) ok = WriteFailsafe(&loop);
    }
    if (ok) {
      loop.reading.failsafe = true;
      loop.reading.reason = "control ended";
    } else {
      events_.push_back(Hex(chip) + ": the fail-safe value could not be written at the end");
    }
    all = all && ok;
  }
  return all;
}

}  // namespace telvmon
