#include <cstdio>

#include "chips/alarms.h"
#include "render/format.h"
#include "render/render.h"
#include "render/render_control.h"
#include "render/result_text.h"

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

void OtherBits(std::string* out, int status, uint8_t bits) {
  for (int bit = 0; bit < 8; ++bit)
    if ((bits >> bit) & 1) Appendf(out, " status%d bit %d", status, bit);
}

void RenderChip(const ChipSnapshot& chip, const std::string& adapter, bool raw, std::string* out) {
  Appendf(out, "lm81-0x%02x\nAdapter: %s\n", chip.addr, adapter.c_str());
  if (chip.result != 0) {
    Appendf(out, "error:    %s failed: %s (%u)\n", chip.failed_call.c_str(),
            ResultText(chip.result), chip.result);
    if (!chip.message.empty()) Appendf(out, "          %s\n", chip.message.c_str());
    *out += "\n";
    return;
  }
  const Alarms alarms = DecodeAlarms(chip.status1, chip.status2);
  for (int ch = 0; ch < kVoltageChannels; ++ch) {
    char name[16];
    std::snprintf(name, sizeof name, "in%d %s:", ch, kRailLabels[ch]);
    Appendf(out, "%-10s%+7.2f V  (min = %+6.2f V, max = %+6.2f V)", name, Volts(ch, chip.in[ch]),
            Volts(ch, chip.in_low[ch]), Volts(ch, chip.in_high[ch]));
    if (raw)
      Appendf(out, "  [0x%02x: 0x%02x, min 0x%02x, max 0x%02x]", kReadingRegister[ch], chip.in[ch],
              chip.in_low[ch], chip.in_high[ch]);
    AlarmMark(out, alarms.voltage[ch]);
  }
  for (int fan = 0; fan < kFans; ++fan) {
    const uint8_t divisor = chip.fan_divisor[fan];
    const FanSpeed speed = FanRpm(chip.fan_count[fan], divisor);
    char limit[24];
    FanLimitText(chip.fan_limit[fan], divisor, limit, sizeof limit);
    if (speed.state == FanState::kRunning)
      Appendf(out, "fan%d:    %7u RPM", fan, speed.rpm);
    else
      Appendf(out, "fan%d:    %11s", fan,
              speed.state == FanState::kStopped ? "stopped" : "unreadable");
    Appendf(out, "  (min = %s, div = %u)", limit, DivisorOf(divisor));
    if (raw)
      Appendf(out, "  [count 0x%02x, min 0x%02x, div code %u]", chip.fan_count[fan],
              chip.fan_limit[fan], divisor);
    AlarmMark(out, alarms.fan[fan]);
  }
  Appendf(out, "temp:     %+6d °C   (lim0 = %+d °C, lim1 = %+d °C, lim2 = %u)", Celsius(chip.temp),
          Celsius(chip.temp_limit[0]), Celsius(chip.temp_limit[1]), chip.temp_limit[2]);
  if (raw)
    Appendf(out, "  [0x27: 0x%02x, limits 0x%02x 0x%02x 0x%02x]", chip.temp, chip.temp_limit[0],
            chip.temp_limit[1], chip.temp_limit[2]);
  AlarmMark(out, alarms.temperature);
  Appendf(out, "vid:      0x%02x\n", chip.vid);
  if (raw) Appendf(out, "status:   0x%02x 0x%02x\n", chip.status1, chip.status2);
  if (alarms.other1 != 0 || alarms.other2 != 0) {
    *out += "alarms:  ";
    OtherBits(out, 1, alarms.other1);
    OtherBits(out, 2, alarms.other2);
    *out += "\n";
  }
  *out += "\n";
}

}  // namespace

void RenderText(const Snapshot& snapshot, bool raw, std::string* out) {
  for (const ChipSnapshot& chip : snapshot.chips) RenderChip(chip, snapshot.adapter, raw, out);
  RenderControlText(snapshot, out);
}

}  // namespace telvmon
