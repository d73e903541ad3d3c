#include "control/controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "base/format.h"
#include "base/result_text.h"
#include "chips/units.h"
#include "control/curve.h"

namespace telvmon {
namespace {

std::string Chip(uint8_t addr) {
  std::string text;
  Appendf(&text, "0x%02x", addr);
  return text;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const ChipSnapshot* Find(const Snapshot& snapshot, uint8_t addr) {
  const auto chip = std::find_if(snapshot.chips.begin(), snapshot.chips.end(),
                                 [&](const ChipSnapshot& c) { return c.addr == addr; });
  return chip == snapshot.chips.end() ? nullptr : &*chip;
}

// The calls that read the library's sample cache, not the chip: their failure says that the
// sampler has not read the value (yet), not that the chip stopped answering serve, and a chip
// initialised a moment ago fails them until the sampler's next pass.
constexpr std::string_view kCacheGetters[] = {"TelvTempGet", "TelvVoltGet", "TelvFanCountGet"};

// True when the chip's reads failed in this snapshot for a reason that may be a power loss: a
// transfer serve made failed (not TelvInit, which the session retries, nor a cache getter).
bool ReadsFailed(const ChipSnapshot* chip) {
  if (chip == nullptr || chip->result == 0 || chip->failed_call == "TelvInit") return false;
  return std::find(std::begin(kCacheGetters), std::end(kCacheGetters), chip->failed_call) ==
         std::end(kCacheGetters);
}

// Why a source's reading in this snapshot is not a measurement; empty when it is one.
std::string Unmeasured(uint8_t addr, const ChipSnapshot* chip) {
  std::string reason;
  if (chip == nullptr) {
    Appendf(&reason, "source 0x%02x is not read by this server", addr);
  } else if (chip->result != 0) {
    const std::string call = chip->failed_call.empty() ? "TelvInit" : chip->failed_call;
    Appendf(&reason, "source 0x%02x: %s failed: %s (%u)", addr, call.c_str(),
            ResultText(chip->result), chip->result);
  } else if (!chip->measured) {
    Appendf(&reason, "source 0x%02x: its readings were not sampled in this step", addr);
  } else {
    const int celsius = Celsius(chip->temp);
    if (celsius < kLowestCelsius || celsius > kHighestCelsius)
      Appendf(&reason,
              "source 0x%02x reads %d degrees C (byte 0x%02x), outside what the chip measures",
              addr, celsius, chip->temp);
  }
  return reason;
}

}  // namespace

Controller::Controller(std::vector<ControlSection> sections, DacPort port)
    : port_(std::move(port)) {
  if (!port_.now_ms) port_.now_ms = SteadyMs;
  Reconfigure(std::move(sections));
}

const std::vector<ControlSection>& Controller::sections() const { return sections_; }

std::vector<std::string> Controller::TakeEvents() {
  std::vector<std::string> events;
  events.swap(events_);
  return events;
}

Controller::Loop Controller::NewLoop(const ControlSection& section) const {
  Loop loop;
  loop.reading.chip = section.chip;
  return loop;
}

void Controller::Doubt(Loop* loop, const std::string& reason, int64_t now) {
  ControlReading& reading = loop->reading;
  loop->good = 0;
  if (!reading.failsafe) {
    // An entry: the streak that ends it doubles with each entry within the window.
    while (!loop->entries.empty() && now - loop->entries.front() >= kFlapWindowMs)
      loop->entries.pop_front();
    loop->entries.push_back(now);
    const size_t doublings = std::min<size_t>(loop->entries.size() - 1, 5);
    loop->need = std::min(kGoodStepsToResume << doublings, kMostGoodStepsToResume);
    ++reading.failsafe_entries;
    std::string event = Chip(reading.chip) + ": DAC to its fail-safe value ";
    Appendf(&event, "%u: %s", loop->section.failsafe, reason.c_str());
    if (loop->need > kGoodStepsToResume)
      Appendf(&event, " (fail-safe %d times in 5 minutes: the curve again after %d good steps)",
              static_cast<int>(loop->entries.size()), loop->need);
    events_.push_back(event);
  }
  reading.failsafe = true;
  reading.reason = reason;
}

bool Controller::WriteFailsafe(Loop* loop, int64_t now) {
  const uint8_t chip = loop->section.chip;
  const uint8_t value = loop->section.failsafe;
  if (const uint32_t rc = port_.write(chip, value); rc != 0) {
    // The library released the chip; the next step initialises it again.
    loop->released = true;
    std::string event;
    Appendf(&event, "0x%02x: writing the fail-safe value %u failed: %s (%u)", chip, value,
            ResultText(rc), rc);
    events_.push_back(event);
    return false;
  }
  loop->reading.written = true;
  loop->reading.dac = value;
  loop->written_ms = now;
  return true;
}

bool Controller::Write(Loop* loop, uint8_t value, int64_t now) {
  const uint8_t chip = loop->section.chip;
  const uint32_t rc = port_.write(chip, value);
  if (rc == 0) {
    loop->reading.written = true;
    loop->reading.dac = value;
    loop->written_ms = now;
    return true;
  }
  // A failed write released the chip: initialise it again, apply its configuration, and write
  // the fail-safe value before anything else.
  loop->released = true;
  std::string reason;
  Appendf(&reason, "writing DAC value %u failed: %s (%u); initialising the chip again", value,
          ResultText(rc), rc);
  Doubt(loop, reason, now);
  if (port_.reinit(chip)) {
    loop->released = false;
    Initialised(loop, chip);
    WriteFailsafe(loop, now);
  }
  return false;
}

// A chip that TelvInit has just programmed: its limits are taken again from the next snapshot,
// and it need not be initialised afresh for having failed before.
void Controller::Initialised(Loop* loop, uint8_t chip) {
  for (Checked& checked : loop->checked) {
    if (checked.chip != chip) continue;
    checked.known = false;
    checked.failing = false;
  }
}

// Every source is looked at, so that each keeps its last reading; the first doubt is returned.
// `hottest` gets the highest temperature when there is no doubt.
std::string Controller::ReadSources(Loop* loop, const Snapshot& snapshot, double* hottest) {
  std::string doubt;
  if (snapshot.sequence != 0 && snapshot.sequence <= loop->sequence)
    Appendf(&doubt, "the readings are not newer than the last step's (read %llu after %llu)",
            static_cast<unsigned long long>(snapshot.sequence),
            static_cast<unsigned long long>(loop->sequence));
  loop->sequence = std::max(loop->sequence, snapshot.sequence);
  bool first = true;
  for (Source& source : loop->sources) {
    const ChipSnapshot* chip = Find(snapshot, source.chip);
    std::string reason = Unmeasured(source.chip, chip);
    if (!reason.empty()) {
      source.has_last = false;  // the next reading is compared with nothing
    } else {
      const int celsius = Celsius(chip->temp);
      if (source.has_last && std::abs(celsius - source.last_celsius) > loop->section.max_step)
        Appendf(&reason, "source 0x%02x moved from %d to %d degrees C in one step (max_step %g)",
                source.chip, source.last_celsius, celsius, loop->section.max_step);
      source.has_last = true;
      source.last_celsius = celsius;
      if (first || celsius > *hottest) *hottest = celsius;
      first = false;
    }
    if (doubt.empty()) doubt = reason;
  }
  return doubt;
}

// Reads back, every kCheckMs, the limit serve programmed into each chip of the section; the
// value expected is the one the first snapshot after the programming read. A chip that does not
// hold it any more is initialised afresh. Returns the first doubt.
std::string Controller::CheckLimits(Loop* loop, const Snapshot& snapshot, int64_t now) {
  std::string doubt;
  for (Checked& checked : loop->checked) {
    const ChipSnapshot* seen = Find(snapshot, checked.chip);
    const bool failing = ReadsFailed(seen);
    if (checked.failing && !failing && seen != nullptr && port_.ready(checked.chip)) {
      checked.failing = false;
      std::string reason;
      Appendf(&reason,
              "chip 0x%02x answers again: it may have been reset, which stops its conversions; "
              "initialising it afresh",
              checked.chip);
      checked.known = false;
      const bool restarted = port_.restart(checked.chip);
      if (checked.chip == loop->section.chip) {
        if (restarted)
          loop->reading.written = false;
        else
          loop->released = true;
      }
      if (doubt.empty()) doubt = reason;
      continue;
    }
    checked.failing = failing;
    if (!checked.known) {
      const ChipSnapshot* chip = Find(snapshot, checked.chip);
      if (chip != nullptr && chip->result == 0) {
        checked.expected = chip->temp_limit[kCheckedLimit];
        checked.known = true;
        checked.checked_ms = now;
      }
      continue;
    }
    if (now - checked.checked_ms < kCheckMs || !port_.ready(checked.chip)) continue;
    checked.checked_ms = now;
    uint8_t limit = 0;
    std::string reason;
    if (const uint32_t rc = port_.read_limit(checked.chip, &limit); rc != 0) {
      Appendf(&reason, "chip 0x%02x: reading back temperature limit %u failed: %s (%u)",
              checked.chip, kCheckedLimit, ResultText(rc), rc);
    } else if (limit != checked.expected) {
      Appendf(&reason,
              "chip 0x%02x: temperature limit %u reads 0x%02x, serve programmed 0x%02x: the chip "
              "was reset or written behind serve; initialising it afresh",
              checked.chip, kCheckedLimit, limit, checked.expected);
      checked.known = false;  // taken again from the next snapshot
      const bool restarted = port_.restart(checked.chip);
      if (checked.chip == loop->section.chip) {
        if (restarted)
          loop->reading.written = false;  // what the DAC holds is not known: write it again
        else
          loop->released = true;
      }
    }
    if (doubt.empty()) doubt = reason;
  }
  return doubt;
}

void Controller::StepLoop(Loop* loop, const Snapshot& snapshot, int64_t now) {
  const ControlSection& section = loop->section;
  ControlReading& reading = loop->reading;
  reading.has_target = false;

  // The DAC's own chip must be initialised before its DAC is written.
  if (loop->released || !port_.ready(section.chip)) {
    if (!port_.reinit(section.chip)) {
      Doubt(loop,
            "chip " + Chip(section.chip) +
                " cannot be initialised, so its DAC cannot be written; trying again",
            now);
      return;
    }
    loop->released = false;
    Initialised(loop, section.chip);
    Doubt(loop, "chip " + Chip(section.chip) + " initialised again", now);
    WriteFailsafe(loop, now);
    return;
  }

  std::string doubt = CheckLimits(loop, snapshot, now);
  double hottest = 0;
  const std::string source_doubt = ReadSources(loop, snapshot, &hottest);
  if (doubt.empty()) doubt = source_doubt;
  const bool rewrite_due = !reading.written || now - loop->written_ms >= kRewriteMs;
  if (!doubt.empty()) {
    Doubt(loop, doubt, now);
    if (loop->released) return;  // a chip that was not initialised again is not written
    if (rewrite_due || reading.dac != section.failsafe) Write(loop, section.failsafe, now);
    return;
  }
  reading.has_target = true;
  reading.target = CurveAt(section.curve, hottest);
  ++loop->good;
  if (reading.failsafe) {
    if (loop->good < loop->need) {
      if (rewrite_due || reading.dac != section.failsafe) Write(loop, section.failsafe, now);
      return;
    }
    reading.failsafe = false;
    reading.reason.clear();
    std::string event = Chip(section.chip) + ": DAC back on its curve after ";
    Appendf(&event, "%d good readings in a row", loop->need);
    events_.push_back(event);
  }
  const uint8_t current = reading.written ? reading.dac : section.failsafe;
  const uint8_t value = ControlStep(section.curve, section.hysteresis, hottest, current);
  if (rewrite_due || value != reading.dac) Write(loop, value, now);
}

void Controller::Step(Snapshot* snapshot) {
  snapshot->control.clear();
  const int64_t now = port_.now_ms();
  for (Loop& loop : loops_) {
    StepLoop(&loop, *snapshot, now);
    snapshot->control.push_back(loop.reading);
  }
}

void Controller::Reconfigure(std::vector<ControlSection> sections) {
  std::vector<uint8_t> all;
  for (const ControlSection& section : sections) {
    all.push_back(section.chip);
    all.insert(all.end(), section.sources.begin(), section.sources.end());
  }
  Reconfigure(std::move(sections), all);
}

void Controller::Reconfigure(std::vector<ControlSection> sections,
                             const std::vector<uint8_t>& written) {
  std::vector<Loop> loops;
  for (const ControlSection& section : sections) {
    auto kept = std::find_if(loops_.begin(), loops_.end(),
                             [&](const Loop& l) { return l.section.chip == section.chip; });
    Loop loop;
    if (kept != loops_.end()) {
      loop = *kept;
      loops_.erase(kept);
    } else {
      loop = NewLoop(section);
    }
    loop.section = section;
    loop.reading.source = section.sources.empty() ? section.chip : section.sources.front();
    // The sources keep their last readings; new ones start without.
    std::vector<Source> sources;
    for (const uint8_t addr : section.sources) {
      auto old = std::find_if(loop.sources.begin(), loop.sources.end(),
                              [&](const Source& s) { return s.chip == addr; });
      sources.push_back(old != loop.sources.end() ? *old : Source{addr, false, 0});
    }
    loop.sources = std::move(sources);
    // A chip the reload writes to may get new limits: taken again from the next snapshot.
    // The others keep what their read-back knows.
    std::vector<Checked> checked;
    const auto check = [&](uint8_t addr) {
      auto old = std::find_if(loop.checked.begin(), loop.checked.end(),
                              [&](const Checked& c) { return c.chip == addr; });
      const bool keep = old != loop.checked.end() &&
                        std::find(written.begin(), written.end(), addr) == written.end();
      checked.push_back(keep ? *old : Checked{addr, false, 0, 0});
    };
    check(section.chip);
    for (const uint8_t addr : section.sources)
      if (addr != section.chip) check(addr);
    loop.checked = std::move(checked);
    loops.push_back(std::move(loop));
  }
  // What is left of the old loops is no longer controlled: fail-safe before letting go.
  const int64_t now = port_.now_ms();
  for (Loop& gone : loops_) {
    std::string event = Chip(gone.section.chip) + ": control ends";
    const bool ready =
        (!gone.released && port_.ready(gone.section.chip)) || port_.reinit(gone.section.chip);
    if (ready && WriteFailsafe(&gone, now))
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
  const int64_t now = port_.now_ms();
  for (Loop& loop : loops_) {
    const uint8_t chip = loop.section.chip;
    bool ok = false;
    if ((!loop.released && port_.ready(chip)) || port_.reinit(chip)) {
      loop.released = false;
      ok = WriteFailsafe(&loop, now);
      // One more try after the release that a failed write makes.
      if (!ok && port_.reinit(chip)) ok = WriteFailsafe(&loop, now);
    }
    if (ok) {
      loop.reading.failsafe = true;
      loop.reading.reason = "control ended";
    } else {
      events_.push_back(Chip(chip) + ": the fail-safe value could not be written at the end");
    }
    all = all && ok;
  }
  return all;
}

}  // namespace telvmon
