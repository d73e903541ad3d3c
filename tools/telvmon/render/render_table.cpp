// The --watch table: a row per quantity, a column per chip, at most 80 columns and 14 lines.
#include <cstdio>

#include "base/degrees.h"
#include "base/format.h"
#include "chips/alarms.h"
#include "chips/sensors.h"
#include "os/system.h"
#include "render/render.h"

namespace telvmon {
namespace {

// Each chip column is kValueWidth plus a 4-character suffix, so four chips take 11+4*16 = 75
// characters, which is within kLineWidth.
constexpr int kLabelWidth = 11;
constexpr int kValueWidth = 12;  // the value, right-aligned, then " !" for an alarm and a gap
constexpr size_t kLineWidth = 79;

// Columns on a terminal: UTF-8 continuation bytes take none.
int DisplayWidth(const std::string& text) {
  int width = 0;
  // Counts every byte that is not of the form 10xxxxxx, so a two-byte "°" counts as one column.
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return width;
}

void Cell(const std::string& text, bool alarm, std::string* out) {
  // Right-aligns the text; text wider than kValueWidth gets no padding and pushes the later
  // columns right.
  for (int pad = kValueWidth - DisplayWidth(text); pad > 0; --pad) *out += ' ';
  *out += text;
  *out += alarm ? " !  " : "    ";
}

template <typename... Args>
std::string Text(const char* format, Args... args) {
  std::string text;
  Appendf(&text, format, args...);
  return text;
}

// One row: the label, then each chip's cell from `cell`; failed chips show their error in the
// first row only.
template <typename CellFn>
void Row(const Snapshot& snapshot, const std::string& label, bool first_row, CellFn cell,
         std::string* out) {
  // A failed chip shows "error N" only in the first row and blank cells below it, so the error is
  // printed once.
  Appendf(out, "%-*s", kLabelWidth, label.c_str());
  for (const ChipSnapshot& chip : snapshot.chips) {
    if (chip.result != 0)
      Cell(first_row ? Text("error %u", chip.result) : std::string(), false, out);
    else
      cell(chip, DecodeAlarms(chip.status1, chip.status2), out);
  }
  while (!out->empty() && out->back() == ' ') out->pop_back();
  *out += '\n';
}

std::string FanText(const ChipSnapshot& chip, int fan) {
  const FanSpeed speed = FanRpm(chip.fan_count[fan], chip.fan_divisor[fan]);
  if (speed.state == FanState::kUnreadable) return "unreadable";
  return Text("%u RPM", speed.rpm);
}

}  // namespace

void RenderTable(const Snapshot& snapshot, std::string* out) {
  // resize counts bytes, not display columns.
  std::string title = "telvmon  " + LocalTimeText(snapshot.time_ms) + "  " + snapshot.adapter;
  if (title.size() > kLineWidth) title.resize(kLineWidth);
  *out += title + "\n\n";
  Appendf(out, "%-*s", kLabelWidth, "");
  for (const ChipSnapshot& chip : snapshot.chips) Cell(Text("0x%02x", chip.addr), false, out);
  while (!out->empty() && out->back() == ' ') out->pop_back();
  *out += '\n';
  // An input shows when some chip shows it; a chip that ignores it has an empty cell.
  uint16_t ignored_by_all = 0xFFFF;
  bool any_read = false;
  // A row is dropped only when every chip that was read ignores that input; failed chips do not
  // count toward this.
  for (const ChipSnapshot& chip : snapshot.chips) {
    if (chip.result != 0) continue;
    ignored_by_all &= chip.ignored;
    any_read = true;
  }
  // With no chip read, every row is shown, so the failed chips still have a first row to carry
  // their errors.
  if (!any_read) ignored_by_all = 0;
  // `first` marks the row that carries error text. The vid row is always printed, so some row
  // always carries the errors.
  bool first = true;
  for (int input = 0; input < kVoltageChannels; ++input) {
    if ((ignored_by_all & VoltageBit(input)) != 0) continue;
    const VoltageInput& in = kVoltageInputs[input];
    Row(
        snapshot, Text("%s %s", in.name, in.label), first,
        [&in, input](const ChipSnapshot& chip, const Alarms& alarms, std::string* o) {
          // Cell returns void, so `return Cell(...)` writes a blank cell and leaves the lambda.
          if ((chip.ignored & VoltageBit(input)) != 0) return Cell("", false, o);
          Cell(Text("%.2f V", Volts(in.channel, chip.in[in.channel])), alarms.voltage[in.channel],
               o);
        },
        out);
    first = false;
  }
  for (int input = 0; input < kFans; ++input) {
    if ((ignored_by_all & FanBit(input)) != 0) continue;
    const int fan = kFanInputs[input].fan;
    Row(
        snapshot, kFanInputs[input].name, first,
        [fan, input](const ChipSnapshot& chip, const Alarms& alarms, std::string* o) {
          if ((chip.ignored & FanBit(input)) != 0) return Cell("", false, o);
          Cell(FanText(chip, fan), alarms.fan[fan], o);
        },
        out);
    first = false;
  }
  if ((ignored_by_all & kTempMask) == 0) {
    Row(
        snapshot, kTempName, first,
        [](const ChipSnapshot& chip, const Alarms& alarms, std::string* o) {
          if ((chip.ignored & kTempMask) != 0) return Cell("", false, o);
          // The sign is always printed, for example +41.0 followed by CelsiusUnit().
          Cell(Text("%+.1f%s", static_cast<double>(Celsius(chip.temp)), CelsiusUnit()),
               alarms.temperature, o);
        },
        out);
    first = false;
  }
  Row(
      snapshot, "vid", first,
      [](const ChipSnapshot& chip, const Alarms&, std::string* o) {
        Cell(Text("0x%02x", chip.vid), false, o);
      },
      out);
}

}  // namespace telvmon
