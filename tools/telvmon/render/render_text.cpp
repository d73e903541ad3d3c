// The listing of plain `telvmon`, laid out like `sensors`: the chip's name, its adapter, then
// each input under the kernel's name with its rail, limits and alarm.
#include <cstdio>

#include "base/degrees.h"
#include "base/format.h"
#include "base/result_text.h"
#include "chips/alarms.h"
#include "chips/sensors.h"
#include "render/render.h"
#include "render/render_control.h"

namespace telvmon {
namespace {

void AlarmMark(std::string* out, bool alarm) { *out += alarm ? "  ALARM\n" : "\n"; }

void FanLimitText(uint8_t limit, uint8_t divisor, char* text, size_t size) {
  const FanSpeed speed = FanRpm(limit, divisor);
  if (speed.state == FanState::kUnreadable)
    std::snprintf(text, size, "-");
  else
    std::snprintf(text, size, "%u RPM", speed.rpm);
}

// A fan that stands still while its minimum is above 0 RPM.
bool StoppedBelowMin(const ChipSnapshot& chip, int fan) {
  return FanRpm(chip.fan_count[fan], chip.fan_divisor[fan]).state == FanState::kStopped &&
         FanRpm(chip.fan_limit[fan], chip.fan_divisor[fan]).state == FanState::kRunning;
}

// The name an input shows under, with its colon: the configuration's label, else the kernel's
// name ("fan1") and, for a voltage, its rail ("in0 +2.5V").
std::string InputName(const ChipSnapshot& chip, uint16_t bit, const std::string& kernel) {
  const std::string& label = chip.labels[static_cast<size_t>(InputOf(bit))];
  return (label.empty() ? kernel : label) + ":";
}

// The column the values start at: 11 as `sensors` lays it out, more for a longer label.
size_t NameColumn(const ChipSnapshot& chip) {
  size_t width = 11;
  for (const std::string& label : chip.labels) {
    size_t columns = 0;  // UTF-8 continuation bytes take none
    for (const char c : label) columns += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
    if (!label.empty() && columns + 2 > width) width = columns + 2;
  }
  return width;
}

// `name` padded with spaces to `width` columns.
void Name(std::string* out, const std::string& name, size_t width) {
  size_t columns = 0;
  for (const char c : name) columns += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  *out += name;
  if (columns < width) out->append(width - columns, ' ');
}

void OtherBits(std::string* out, int status, uint8_t bits) {
  for (int bit = 0; bit < 8; ++bit)
    if ((bits >> bit) & 1) Appendf(out, " status%d bit %d", status, bit);
}

void RenderChip(const ChipSnapshot& chip, const Snapshot& snapshot, bool raw, std::string* out) {
  // A chip that TelvInit refused (no answer, another device, one that fails the identity
  // check) is not named as an LM81: only its bus and address.
  if (chip.result != 0 && chip.failed_call == "TelvInit")
    Appendf(out, "%s-%02x (no chip identified)\nAdapter: %s\n",
            snapshot.bus.empty() ? "bus" : snapshot.bus.c_str(), chip.addr,
            snapshot.adapter.c_str());
  else
    Appendf(out, "%s\nAdapter: %s\n", ChipName(chip, snapshot.bus).c_str(),
            snapshot.adapter.c_str());
  if (chip.result != 0) {
    Appendf(out, "error:    %s failed: %s (%u)\n", chip.failed_call.c_str(),
            ResultText(chip.result), chip.result);
    if (!chip.message.empty()) Appendf(out, "          %s\n", chip.message.c_str());
    *out += "\n";
    return;
  }
  const Alarms alarms = DecodeAlarms(chip.status1, chip.status2);
  const size_t column = NameColumn(chip);
  for (int input = 0; input < kVoltageChannels; ++input) {
    if ((chip.ignored & VoltageBit(input)) != 0) continue;
    const VoltageInput& in = kVoltageInputs[input];
    const int ch = in.channel;
    Name(out, InputName(chip, VoltageBit(input), std::string(in.name) + " " + in.label), column);
    Appendf(out, "%+6.2f V  (min = %+6.2f V, max = %+6.2f V)", Volts(ch, chip.in[ch]),
            Volts(ch, chip.in_low[ch]), Volts(ch, chip.in_high[ch]));
    if (raw)
      Appendf(out, "  [0x%02x: 0x%02x, min 0x%02x, max 0x%02x]", in.reg, chip.in[ch],
              chip.in_low[ch], chip.in_high[ch]);
    AlarmMark(out, alarms.voltage[ch]);
  }
  for (int input = 0; input < kFans; ++input) {
    if ((chip.ignored & FanBit(input)) != 0) continue;
    const int fan = kFanInputs[input].fan;
    const uint8_t divisor = chip.fan_divisor[fan];
    const FanSpeed speed = FanRpm(chip.fan_count[fan], divisor);
    char limit[24];
    FanLimitText(chip.fan_limit[fan], divisor, limit, sizeof limit);
    Name(out, InputName(chip, FanBit(input), kFanInputs[input].name), column);
    // A fan that stands still reads 0 RPM, as `sensors` shows it; below a minimum above 0 it
    // alarms whatever the status byte said when it was read.
    if (speed.state == FanState::kUnreadable)
      Appendf(out, "%8s", "unreadable");
    else
      Appendf(out, "%4u RPM", speed.rpm);
    Appendf(out, "  (min = %s, div = %u)", limit, DivisorOf(divisor));
    if (raw)
      Appendf(out, "  [0x%02x: 0x%02x, min 0x%02x, div code %u]", kFanInputs[input].reg,
              chip.fan_count[fan], chip.fan_limit[fan], divisor);
    AlarmMark(out, alarms.fan[fan] || StoppedBelowMin(chip, fan));
  }
  if ((chip.ignored & kTempMask) == 0) {
    // Signed, with one decimal, as `sensors` prints temperatures.
    Name(out, InputName(chip, kTempMask, kTempName), column);
    Appendf(out, "%+6.1f%s  (", static_cast<double>(Celsius(chip.temp)), CelsiusUnit());
    for (const TempLimit& limit : kTempLimits) {
      const uint8_t value = chip.temp_limit[limit.selector];
      if (limit.celsius)
        Appendf(out, "%s = %+.1f%s, ", limit.name, static_cast<double>(Celsius(value)),
                CelsiusUnit());
      else
        Appendf(out, "%s = %u)", limit.name, value);
    }
    if (raw) {
      Appendf(out, "  [0x27: 0x%02x", chip.temp);
      for (const TempLimit& limit : kTempLimits)
        Appendf(out, ", 0x%02x: 0x%02x", limit.reg, chip.temp_limit[limit.selector]);
      *out += "]";
    }
    AlarmMark(out, alarms.temperature);
  }
  Name(out, "vid:", column);
  Appendf(out, "0x%02x\n", chip.vid);
  if (raw) {
    Name(out, "status:", column);
    Appendf(out, "0x%02x 0x%02x\n", chip.status1, chip.status2);
  }
  if (alarms.other1 != 0 || alarms.other2 != 0) {
    *out += "alarms:   ";
    OtherBits(out, 1, alarms.other1);
    OtherBits(out, 2, alarms.other2);
    *out += "\n";
  }
  *out += "\n";
}

}  // namespace

void RenderText(const Snapshot& snapshot, bool raw, std::string* out) {
  for (const ChipSnapshot& chip : snapshot.chips) RenderChip(chip, snapshot, raw, out);
  RenderControlText(snapshot, out);
}

}  // namespace telvmon
