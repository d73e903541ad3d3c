// telvmon against simulated chips with fixed registers: the listing, the --raw bytes, the JSON
// objects, chip and device errors, and what `set` writes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <csignal>

#include "base/degrees.h"
#include "chip/chip_state.h"
#include "chips/chip_session.h"
#include "chips/sensors.h"
#include "cli/options.h"
#include "commands/monitor.h"
#include "commands/set_command.h"
#include "fixture.h"
#include "platform/win32.h"
#include "render/render.h"
#include "telvmon/capture.h"

namespace telvmon {
namespace {

bool WaitVirtual(uint32_t ms) { return telv::platform::AdvanceClock(ms); }

class TelvmonOutputTest : public telv::test::TelvTest {
 protected:
  void SetUp() override {
    TelvTest::SetUp();
    // Chip 0x2C: readings, fan counts, divisor and VID fields, and status bits.
    const struct {
      uint8_t reg, value;
    } regs[] = {
        {0x20, 0xC1},  // in0 (+2.5V) 193: 2.5130 V
        {0x21, 0xC0},  // in1 (Vccp1) 192: 2.70 V
        {0x22, 0xAD},  // in2 173: 2.9734 V
        {0x23, 0xD3},  // in3 211: 5.4948 V
        {0x24, 0xC0},  // in4 192: 12.00 V
        {0x25, 0x00},  // in5 0: 0.00 V
        {0x27, 0xF6},  // -10 degrees C
        {0x28, 0x70},  // fan1 count 112 at divisor 4: 3013 RPM
        {0x29, 0xFF},  // fan2 stopped
        {0x47, 0xA5},  // both divisor fields 2 (divisor 4), VID bits 0-3 = 5
        {0x49, 0x01},  // VID bit 4: VID 0x15
        {0x41, 0x92},  // in1 (bit 1), temperature (bit 4), fan2 (bit 7)
        {0x42, 0x81},  // in4 (bit 0), and bit 7 that no quantity claims
    };
    for (const auto& r : regs) host->SetReg(0x2C, r.reg, r.value);
    host->FailAddress(0x2D);  // no chip answers at 0x2D
  }

  static Options Chips(std::initializer_list<uint8_t> chips) {
    Options options;
    for (uint8_t addr : chips) options.chips[options.chip_count++] = addr;
    return options;
  }

  int Monitor(const Options& options, Capture* out, Capture* err, bool terminal = false) {
    return RunMonitor(options, config, WaitVirtual, terminal, out->file(), err->file());
  }

  Config config;  // no file: nothing to apply
};

// Lines of text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Columns on a terminal (UTF-8 continuation bytes take none).
size_t Columns(const std::string& line) {
  size_t width = 0;
  for (const char c : line) width += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return width;
}

// After TelvInit the limits are the ones it programs: voltages 0x00 to 0xFF, temperature
// 0xC9 (-55), 0x7F (127) and 0xC9 & 7 = 1, fans 0xFF (a stopped fan, shown as 0 RPM).
TEST_F(TelvmonOutputTest, ListingShowsEveryQuantityWithItsRailAlarmAndChipErrors) {
  Capture out;
  Capture err;
  EXPECT_EQ(Monitor(Chips({0x2C, 0x2D}), &out, &err), 1)
      << "a chip that does not answer is a chip error";
  EXPECT_EQ(out.Text(),
            // Named as `sensors` names the chip and the kernel's driver its inputs.
            "lm81-i2c-0-2c\n"
            "Adapter: SMBus adapter /dev/i2c-0\n"
            "in0 +2.5V:  +2.51 V  (min =  +0.00 V, max =  +3.32 V)\n"
            "in1 Vccp1:  +2.70 V  (min =  +0.00 V, max =  +3.59 V)  ALARM\n"
            "in2 +3.3V:  +2.97 V  (min =  +0.00 V, max =  +4.38 V)\n"
            "in3 +5V:    +5.49 V  (min =  +0.00 V, max =  +6.64 V)\n"
            "in4 +12V:  +12.00 V  (min =  +0.00 V, max = +15.94 V)  ALARM\n"
            "in5 Vccp2:  +0.00 V  (min =  +0.00 V, max =  +3.59 V)\n"
            "fan1:      3013 RPM  (min = 0 RPM, div = 4)\n"
            "fan2:         0 RPM  (min = 0 RPM, div = 4)  ALARM\n"
            "temp1:      -10.0°C  (max = +127.0°C, reg38 = -55.0°C, reg3a = 1)  ALARM\n"
            "vid:       0x15\n"
            "alarms:    status2 bit 7\n"
            "\n"
            // Not named as an LM81: nothing identified it.
            "i2c-0-2d (no chip identified)\n"
            "Adapter: SMBus adapter /dev/i2c-0\n"
            "error:    TelvInit failed: I/O error on the bus (1117)\n"
            "\n");
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(telv::InitCount.load(), 0) << "every chip is released again";
}

TEST_F(TelvmonOutputTest, RawShowsTheRegisterBytesBesideTheLimitsTheyStandFor) {
  Options options = Chips({0x2C});
  options.raw = true;
  ASSERT_EQ(TelvInit(0x2C), 0u);
  const struct {
    uint8_t reg, value;
  } limits[] = {{0x2E, 0xAD}, {0x2D, 0xD3}, {0x38, 0x3C}, {0x39, 0x32},
                {0x3A, 0xCB}, {0x3B, 0xE1}, {0x3C, 0x00}};
  for (const auto& l : limits) host->SetReg(0x2C, l.reg, l.value);
  Capture out;
  Capture err;
  EXPECT_EQ(Monitor(options, &out, &err), 0);
  const std::string text = out.Text();
  const char* lines[] = {
      "in0 +2.5V:  +2.51 V  (min =  +0.00 V, max =  +3.32 V)  [0x20: 0xc1, min 0x00, max 0xff]\n",
      "in1 Vccp1:  +2.70 V  (min =  +2.43 V, max =  +2.97 V)  [0x21: 0xc0, min 0xad, max 0xd3]  "
      "ALARM\n",
      // 0xE1 = 225 at divisor 4: 1500 RPM; a limit of 0 is no count at all.
      "fan1:      3013 RPM  (min = 1500 RPM, div = 4)  [0x28: 0x70, min 0xe1, div code 2]\n",
      "fan2:         0 RPM  (min = -, div = 4)  [0x29: 0xff, min 0x00, div code 2]  ALARM\n",
      // max is register 0x39, the limit the alarm follows; the others by their registers.
      "temp1:      -10.0°C  (max = +50.0°C, reg38 = +60.0°C, reg3a = 3)  "
      "[0x27: 0xf6, 0x39: 0x32, 0x38: 0x3c, 0x3a: 0x03]  ALARM\n",
      "status:    0x92 0x81\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// A fan that stands still reads 0 RPM; it alarms when the chip's status bit says so, and when
// its minimum is above 0 RPM even before the status byte has caught up.
TEST(TelvmonTextTest, AStillFanReadsZeroRpmAndAlarmsBelowAMinimumAboveZero) {
  struct Case {
    uint8_t count, limit, status1;
    const char* line;
  };
  const Case cases[] = {
      {0xFF, 0xE1, 0x00, "fan1:         0 RPM  (min = 1500 RPM, div = 4)  ALARM"},
      {0xFF, 0xFF, 0x00, "fan1:         0 RPM  (min = 0 RPM, div = 4)"},
      {0xFF, 0xFF, 0x40, "fan1:         0 RPM  (min = 0 RPM, div = 4)  ALARM"},
      {0x70, 0xE1, 0x00, "fan1:      3013 RPM  (min = 1500 RPM, div = 4)"},
      {0x00, 0xE1, 0x00, "fan1:      unreadable  (min = 1500 RPM, div = 4)"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot;
    ChipSnapshot chip;
    chip.addr = 0x2C;
    chip.ignored = static_cast<uint16_t>(0x3F | FanBit(1) | kTempMask);  // fan1 only
    chip.fan_count[0] = c.count;
    chip.fan_limit[0] = c.limit;
    chip.fan_divisor[0] = 2;
    chip.status1 = c.status1;
    snapshot.chips = {chip};
    std::string text;
    RenderText(snapshot, false, &text);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines[2], c.line) << text;
  }
}

// Outside a UTF-8 locale the degree sign is left out of the listing and the --watch table, as
// `sensors` leaves it out: " C" instead of "°C", and nothing but ASCII.
TEST_F(TelvmonOutputTest, TemperaturesWithoutTheDegreeSignOutsideUtf8) {
  struct Case {
    bool utf8;
    const char* text_line;
    const char* table_cell;
  };
  const Case cases[] = {
      {true,
       "temp1:      -10.0\u00b0C  (max = +127.0\u00b0C, reg38 = -55.0\u00b0C, reg3a = 1)  ALARM\n",
       "-10.0\u00b0C !"},
      {false, "temp1:      -10.0 C  (max = +127.0 C, reg38 = -55.0 C, reg3a = 1)  ALARM\n",
       "-10.0 C !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8 ? "UTF-8" : "plain");
    UseDegreeSign(c.utf8);
    Options options = Chips({0x2C});
    Capture text;
    Capture err;
    Monitor(options, &text, &err);
    options.watch = true;
    options.count = 1;
    Capture table;
    Monitor(options, &table, &err);
    UseDegreeSign(true);
    EXPECT_NE(text.Text().find(c.text_line), std::string::npos) << text.Text();
    EXPECT_NE(table.Text().find(c.table_cell), std::string::npos) << table.Text();
    if (!c.utf8)
      for (const std::string& out : {text.Text(), table.Text()})
        EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char ch) { return ch < 0; }), 0) << out;
  }
}

TEST_F(TelvmonOutputTest, JsonIsOneObjectPerReadingWithTheTimeAndReadsBack) {
  Options options = Chips({0x2C, 0x2D});
  options.json = true;
  Capture out;
  Capture err;
  const int64_t before = NowMs();
  EXPECT_EQ(Monitor(options, &out, &err), 1);
  const std::string text = out.Text();
  ASSERT_EQ(Lines(text).size(), 1u) << text;
  nlohmann::ordered_json reading = nlohmann::ordered_json::parse(text);
  const int64_t time_ms = reading.at("time_ms").get<int64_t>();
  EXPECT_GE(time_ms, before);
  EXPECT_LE(time_ms, NowMs());
  EXPECT_EQ(reading.at("time").get<std::string>(), IsoTimeText(time_ms));
  EXPECT_TRUE(std::regex_match(reading.at("time").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  for (const char* key : {"time", "time_ms", "read_seconds"}) reading.erase(key);
  EXPECT_EQ(
      reading.dump(),
      "{\"adapter\":\"SMBus adapter /dev/i2c-0\",\"bus\":\"i2c-0\",\"ok\":true,\"chips\":["
      "{\"chip\":\"0x2c\",\"name\":\"lm81-i2c-0-2c\",\"type\":null,\"ok\":true,\"in\":["
      "{\"name\":\"in0\",\"label\":\"+2.5V\",\"register\":\"0x20\",\"volts\":2.513,\"min_volts\":0."
      "0,"
      "\"max_volts\":3.32,\"alarm\":false,\"raw\":193,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in1\",\"label\":\"Vccp1\",\"register\":\"0x21\",\"volts\":2.7,\"min_volts\":0.0,"
      "\"max_volts\":3.586,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in2\",\"label\":\"+3.3V\",\"register\":\"0x22\",\"volts\":2.973,\"min_volts\":0."
      "0,"
      "\"max_volts\":4.383,\"alarm\":false,\"raw\":173,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in3\",\"label\":\"+5V\",\"register\":\"0x23\",\"volts\":5.495,\"min_volts\":0.0,"
      "\"max_volts\":6.641,\"alarm\":false,\"raw\":211,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in4\",\"label\":\"+12V\",\"register\":\"0x24\",\"volts\":12.0,\"min_volts\":0.0,"
      "\"max_volts\":15.938,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in5\",\"label\":\"Vccp2\",\"register\":\"0x25\",\"volts\":0.0,\"min_volts\":0.0,"
      "\"max_volts\":3.586,\"alarm\":false,\"raw\":0,\"raw_min\":0,\"raw_max\":255}],"
      "\"temp\":{\"name\":\"temp1\",\"celsius\":-10,\"max_celsius\":127,\"reg38_celsius\":-55,"
      "\"reg3a\":1,\"alarm\":true,\"raw\":246},"
      "\"fans\":[{\"name\":\"fan1\",\"register\":\"0x28\",\"state\":\"running\",\"rpm\":3013,"
      "\"min_rpm\":0,"
      "\"divisor\":4,\"alarm\":false,\"count\":112,\"limit_count\":255,\"divisor_code\":2},"
      "{\"name\":\"fan2\",\"register\":\"0x29\",\"state\":\"stopped\",\"rpm\":0,\"min_rpm\":0,"
      "\"divisor\":4,"
      "\"alarm\":true,\"count\":255,\"limit_count\":255,\"divisor_code\":2}],"
      "\"vid\":21,\"status\":[146,129],\"other_alarm_bits\":{\"status1\":[],\"status2\":[7]}},"
      "{\"chip\":\"0x2d\",\"name\":\"lm81-i2c-0-2d\",\"type\":null,\"ok\":false,\"error\":\"I/O "
      "error on the bus\",\"code\":1117,"
      "\"call\":\"TelvInit\"}]}");

  // What `telvmon --from` reads back is the snapshot that was written.
  Snapshot back;
  std::string error;
  ASSERT_TRUE(ParseJson(text, &back, &error)) << error;
  std::string again;
  RenderJson(back, &again);
  EXPECT_EQ(again, text);
}

TEST_F(TelvmonOutputTest, WatchPipedStartsEveryFrameWithItsTimeAndStopsAfterCount) {
  Options options = Chips({0x2C, 0x2D, 0x2E, 0x2F});
  options.watch = true;
  options.count = 3;
  options.interval_ms = 2000;
  Capture out;
  Capture err;
  const uint32_t before = GetTickCount();
  EXPECT_EQ(Monitor(options, &out, &err), 1);
  EXPECT_EQ(GetTickCount() - before, kFirstSampleMs + 2 * 2000u);
  const std::string text = out.Text();
  const std::regex title(
      R"(telvmon  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+  SMBus adapter /dev/i2c-0)");
  const std::vector<std::string> lines = Lines(text);
  size_t frames = 0;
  for (const std::string& line : lines) frames += std::regex_match(line, title) ? 1 : 0;
  EXPECT_EQ(frames, 3u) << text;
  EXPECT_TRUE(std::regex_match(lines.at(0), title)) << "each frame starts with its time";
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no terminal control when piped";
  EXPECT_NE(text.find("in0 +2.5V        2.51 V      error 1117"), std::string::npos) << text;
  EXPECT_NE(text.find("in1 Vccp1        2.70 V !"), std::string::npos) << text;
}

// `telvmon --watch | head -n 1`: once the reader has gone, the run ends at once and succeeds,
// whether the reader left before a frame was written or during the wait for the next one.
int waits = 0;
int reader = -1;
bool WaitCounting(uint32_t ms) {
  ++waits;
  if (waits == 1 && reader >= 0) {
    ::close(reader);
    reader = -1;
  }
  return waits < 200 && telv::platform::AdvanceClock(ms);
}

TEST_F(TelvmonOutputTest, WatchEndsAtOnceWithStatusZeroWhenItsReaderHasGone) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool json : {false, true}) {
    for (const bool leaves_first : {true, false}) {
      SCOPED_TRACE(std::string(json ? "json" : "table") +
                   (leaves_first ? ", reader gone before the first frame" : ", reader leaves"));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      FILE* out = ::fdopen(fds[1], "w");
      Options options = Chips({0x2C});
      options.watch = true;
      options.json = json;
      options.interval_ms = 5000;
      Capture err;
      ChipSession session({0x2C}, false, config);
      // As the monitor does before its first frame: the sampler's first pass.
      ASSERT_TRUE(telv::platform::AdvanceClock(kFirstSampleMs));
      if (leaves_first) ::close(fds[0]);
      reader = leaves_first ? -1 : fds[0];
      waits = 0;
      const SnapshotSource local = [&](Snapshot* snapshot, std::string*) {
        *snapshot = session.Read();
        return true;
      };
      EXPECT_EQ(ShowReadings(options, local, WaitCounting, false, out, err.file()), 0);
      // Gone before the first frame: no wait at all; gone during the first wait: that wait's
      // first step is the last.
      EXPECT_EQ(waits, leaves_first ? 0 : 1);
      EXPECT_EQ(err.Text(), "");
      std::fclose(out);
      if (reader >= 0) ::close(reader);
    }
  }
}

// `ignore = ["fan2", "in5", "temp1"]`: those inputs leave text, the table, JSON and metrics,
// their alarms too (fan2 and the temperature are in alarm on chip 0x2c), and the others stay.
TEST_F(TelvmonOutputTest, IgnoredInputsLeaveEveryFormatAlarmsIncluded) {
  config.ignore[0] = static_cast<uint16_t>(FanBit(1) | VoltageBit(5) | kTempMask);
  ChipSession session({0x2C}, false, config);
  telv::platform::AdvanceClock(kFirstSampleMs);
  Snapshot snapshot = session.Read();
  std::string text;
  RenderText(snapshot, true, &text);
  std::string table;
  RenderTable(snapshot, &table);
  std::string json;
  RenderJson(snapshot, &json);
  std::string metrics;
  RenderMetrics(snapshot, false, &metrics);
  struct Format {
    const char* name;
    const std::string& output;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  const Format formats[] = {
      {"text", text, {"in4 +12V:", "fan1:", "vid:"}, {"fan2", "in5", "temp1", "°C"}},
      {"table", table, {"in4 +12V", "fan1", "vid"}, {"fan2", "in5", "temp1", "°C"}},
      {"json", json, {"\"in4\"", "\"fan1\""}, {"fan2", "in5", "temp1", "\"temp\""}},
      {"metrics",
       metrics,
       {"telv_alarm{chip=\"0x2c\",sensor=\"in4\"} 1",
        "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan1\"}"},
       {"fan2", "in5", "temp1", "telv_temperature_celsius{"}},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    for (const char* part : f.shown)
      EXPECT_NE(f.output.find(part), std::string::npos) << part << f.output;
    for (const char* part : f.hidden)
      EXPECT_EQ(f.output.find(part), std::string::npos) << part << f.output;
  }
  // What --from reads back from the server's JSON hides the same inputs.
  Snapshot back;
  std::string error;
  ASSERT_TRUE(ParseJson(json, &back, &error)) << error;
  EXPECT_EQ(back.chips.at(0).ignored, config.ignore[0]);
}

// The configuration's labels rename their inputs in every format: the text's name column (wider
// for a long label, the values still aligned), JSON's "label" (read back by --from) and the
// metrics' label, quoted as the exposition format quotes.
TEST_F(TelvmonOutputTest, LabelsRenameTheirInputsInEveryFormat) {
  config.labels[0][1] = "CPU core";                 // in1 (Vccp1)
  config.labels[0][kFanBit] = "CPU fan";            // fan1
  config.labels[0][kTempBit] = "Board \"B\" \u00b0";  // temp1, a quote and a UTF-8 sign
  ChipSession session({0x2C}, false, config);
  telv::platform::AdvanceClock(kFirstSampleMs);
  Snapshot snapshot = session.Read();
  std::string text;
  RenderText(snapshot, false, &text);
  std::string json;
  RenderJson(snapshot, &json);
  std::string metrics;
  RenderMetrics(snapshot, false, &metrics);
  for (const char* line : {
           "in0 +2.5V:    +2.51 V  (min =  +0.00 V, max =  +3.32 V)\n",
           "CPU core:     +2.70 V  (min =  +0.00 V, max =  +3.59 V)  ALARM\n",
           "CPU fan:     3013 RPM  (min = 0 RPM, div = 4)\n",
           "fan2:           0 RPM  (min = 0 RPM, div = 4)  ALARM\n",
           "Board \"B\" \u00b0:  -10.0",
           "vid:         0x15\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* part : {"{\"name\":\"in1\",\"label\":\"CPU core\"",
                           "{\"name\":\"in0\",\"label\":\"+2.5V\"",
                           "{\"name\":\"fan1\",\"label\":\"CPU fan\",\"register\"",
                           "{\"name\":\"fan2\",\"register\"",
                           "{\"name\":\"temp1\",\"label\":\"Board \\\"B\\\" \u00b0\",\"celsius\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  for (const char* part : {
           "telv_voltage_volts{chip=\"0x2c\",sensor=\"in1\",label=\"CPU core\"} 2.7\n",
           "telv_voltage_volts{chip=\"0x2c\",sensor=\"in0\",label=\"+2.5V\"} 2.513\n",
           "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan1\",label=\"CPU fan\"} 3013\n",
           "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan2\"} 0\n",
           "telv_temperature_celsius{chip=\"0x2c\",sensor=\"temp1\",label=\"Board \\\"B\\\" \u00b0\"} -10\n",
           "telv_alarm{chip=\"0x2c\",sensor=\"in1\",label=\"CPU core\"} 1\n",
       })
    EXPECT_NE(metrics.find(part), std::string::npos) << part << "\n" << metrics;
  // --from shows the server's labels.
  Snapshot back;
  std::string error;
  ASSERT_TRUE(ParseJson(json, &back, &error)) << error;
  EXPECT_EQ(back.chips.at(0).labels, config.labels[0]);
  std::string again;
  RenderText(back, false, &again);
  EXPECT_EQ(again, text);
}

// The chip's type where the host identified it, and the build's version, as info metrics.
TEST(TelvmonMetrics, InfoSeriesForTheBuildAndTheIdentifiedChip) {
  Snapshot snapshot;
  ChipSnapshot known;
  known.addr = 0x2C;
  known.type = "adm9240";
  known.vid = 0x15;
  ChipSnapshot unknown;
  unknown.addr = 0x2D;
  snapshot.chips = {known, unknown};
  std::string metrics;
  RenderMetrics(snapshot, false, &metrics);
  EXPECT_NE(metrics.find("telv_build_info{version=\"" TELV_VERSION "\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("telv_chip_info{chip=\"0x2c\",type=\"adm9240\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("telv_chip_info{chip=\"0x2d\""), std::string::npos) << "type not known";
  EXPECT_NE(metrics.find("telv_vid_code{chip=\"0x2c\"} 21\n"), std::string::npos);
  std::string text;
  RenderText(snapshot, false, &text);
  EXPECT_EQ(text.rfind("adm9240-bus-2c\n", 0), 0u) << text;
}

// When no chip could be read, the table still has every row, the errors in the first.
TEST(TelvmonTable, ChipsThatAllFailedStillShowEveryRow) {
  Snapshot snapshot;
  snapshot.chips = {FailedChip(0x2C, 1117)};
  std::string table;
  RenderTable(snapshot, &table);
  for (const char* row : {"in0 +2.5V    error 1117", "\nin5 Vccp2", "\nfan2", "\ntemp1", "\nvid"})
    EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
}

TEST_F(TelvmonOutputTest, WatchOnATerminalFitsEightyByTwentyFour) {
  Options options = Chips({0x2C, 0x2D, 0x2E, 0x2F});
  options.watch = true;
  options.count = 1;
  Capture out;
  Capture err;
  Monitor(options, &out, &err, true);
  const std::string text = out.Text();
  ASSERT_EQ(text.rfind("\x1b[H\x1b[2J", 0), 0u);
  const std::vector<std::string> lines = Lines(text.substr(7));
  EXPECT_LE(lines.size(), 23u) << text;  // the cursor rests on the 24th
  for (const std::string& line : lines) EXPECT_LE(Columns(line), 80u) << line;
  EXPECT_NE(text.find("every 2.0 s, Ctrl-C to stop"), std::string::npos);
}

TEST_F(TelvmonOutputTest, MissingAdapterIsOneClearLineAndAJsonObject) {
  host->FailOpen(2);
  Capture out;
  Capture err;
  EXPECT_EQ(Monitor(Chips({0x2C, 0x2D, 0x2E, 0x2F}), &out, &err), 1);
  EXPECT_EQ(out.Text(), "");
  const char kLine[] =
      "/dev/i2c-0 does not exist (no SMBus adapter, or i2c-dev not loaded); "
      "`telvmon adapters` lists them; 'telvmon --simulate' shows a demo";
  EXPECT_EQ(err.Text(), std::string("telvmon: ") + kLine + "\n");

  Options json = Chips({0x2C});
  json.json = true;
  Capture json_out;
  Capture json_err;
  EXPECT_EQ(Monitor(json, &json_out, &json_err), 1);
  const auto reading = nlohmann::json::parse(json_out.Text());
  EXPECT_EQ(reading.at("ok"), false);
  EXPECT_EQ(reading.at("code"), 2);
  EXPECT_EQ(reading.at("message"), kLine);
  EXPECT_TRUE(reading.contains("time"));
}

class TelvmonSetTest : public TelvmonOutputTest {
 protected:
  void SetUp() override {
    TelvmonOutputTest::SetUp();
    dir = std::filesystem::temp_directory_path() /
          ("telvmon-set-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);  // set creates no folder
    config.path = (dir / "telvmon.toml").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    TelvmonOutputTest::TearDown();
  }
  std::string File() {
    std::ifstream in(config.path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Set(const char* what, std::initializer_list<uint8_t> chips, Capture* out, Capture* err) {
    Options options = Chips(chips);
    options.command = Command::kSet;
    std::vector<std::string> words;
    std::istringstream in(what);
    for (std::string word; in >> word;) words.push_back(word);
    std::string error;
    EXPECT_TRUE(
        ParseSetWords(words.data(), static_cast<int>(words.size()), &options.set_request, &error))
        << error;
    return RunSet(options, config, out->file(), err->file());
  }
  std::filesystem::path dir;
};

TEST_F(TelvmonSetTest, SetWritesTheConvertedValueAndSavesItInTheFile) {
  struct Case {
    const char* set;
    uint8_t reg;  // the register that must hold `expect` afterwards
    uint8_t expect;
    int status;
    const char* report;  // part of stdout (status 0) or stderr
    const char* saved;   // the line in the chip's table afterwards; null: not saved
  };
  const Case cases[] = {
      // After writing, what the chip holds, in units and as the register's byte.
      {"in-max 4 13.5", 0x33, 216, 0, "0x2c: in4 (+12V) max = 13.500 V [0x33: 0xd8]\n",
       "in4_max = 13.5"},
      {"in-min 1 2.43", 0x2E, 173, 0, "0x2c: in1 (Vccp1) min = 2.433 V [0x2e: 0xad]\n",
       "in1_min = 2.43"},
      {"in-min 0 2.25", 0x2C, 173, 0, "0x2c: in0 (+2.5V) min = 2.253 V [0x2c: 0xad]\n",
       "in0_min = 2.25"},
      {"temp-max 50", 0x39, 0x32, 0, "0x2c: temp1 max = +50.0°C [0x39: 0x32]\n", "temp1_max = 50"},
      {"temp-reg38 -5", 0x38, 0xFB, 0, "0x2c: temp1 reg38 = -5.0°C [0x38: 0xfb]\n",
       "temp1_reg38 = -5"},
      // 1500 RPM at divisor 4 (0x47 = 0xA5) is the count 225.
      {"fan-min 1 1500", 0x3B, 225, 0, "0x2c: fan1 min = 1500 RPM at divisor 4 [0x3b: 0xe1]\n",
       "fan1_min = 1500"},
      // 1000 RPM needs more than divisor 4 allows: the smallest divisor that counts it (8) is
      // set first, said, and saved with the minimum (count 169 at divisor 8).
      {"fan-min 2 1000", 0x3C, 169, 0,
       "0x2c: fan2 divisor 4 cannot count 1000 RPM (1329 to 337500 RPM): divisor 8\n"
       "0x2c: fan2 divisor = 8 [0x47 bits 6-7: 3]\n"
       "0x2c: fan2 min = 999 RPM at divisor 8 [0x3c: 0xa9]\n",
       "fan2_div = 8\nfan2_min = 1000"},
      {"fan-div 2 8", 0x47, 0xE5, 0, "0x2c: fan2 divisor = 8 [0x47 bits 6-7: 3]\n", "fan2_div = 8"},
      {"dac 0x80", 0x19, 0x80, 0, "0x2c: DAC output = 128 [0x19: 0x80]\n", "dac = 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::filesystem::remove(config.path);
    host->SetReg(0x2C, 0x47, 0xA5);
    Capture out;
    Capture err;
    EXPECT_EQ(Set(c.set, {0x2C}, &out, &err), c.status);
    EXPECT_EQ(host->Reg(0x2C, c.reg), c.expect);
    const std::string report = c.status == 0 ? out.Text() : err.Text();
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_EQ(telv::InitCount.load(), 0);
    if (c.saved == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(config.path));
    } else {
      EXPECT_NE(File().find(std::string("[chip.0x2c]\n") + c.saved + "\n"), std::string::npos)
          << File();
    }
  }
}

// `set` works the whole result out before it writes: a fan divisor keeps the fan's minimum in
// RPM, and what cannot be held (a minimum the new divisor cannot count, a low limit above the
// high one, on any of the chips) writes nothing anywhere and saves nothing.
TEST_F(TelvmonSetTest, SetChecksTheWholeResultBeforeWritingAnything) {
  struct Case {
    const char* file;  // the configuration file beforehand, or null for none
    const char* set;
    int status;
    const char* report;  // part of stdout (status 0) or stderr
    uint8_t fan1_limit;  // register 0x3B afterwards
    uint8_t divisors;    // register 0x47 afterwards
    uint8_t in4_min;     // register 0x34 afterwards
  };
  const Case cases[] = {
      // 1500 RPM is the count 225 at divisor 4 and 113 at divisor 8: the speed stays.
      {nullptr, "fan-div 1 8", 0, "0x2c: fan1 min = 1493 RPM at divisor 8 [0x3b: 0x71]", 113, 0xB5,
       0x00},
      // At divisor 1 the fan counts 5315 RPM and more: 1500 RPM cannot be kept.
      {nullptr, "fan-div 1 1", 1,
       "0x2c: fan1 min 1500 RPM cannot be counted at divisor 1 (5315 to 1350000 RPM)", 225, 0xA5,
       0x00},
      // The file's minimum counts, not only the chip's.
      {"[chip.0x2c]\nfan1_min = 1500\n", "fan-div 1 1", 1, "cannot be counted at divisor 1", 225,
       0xA5, 0x00},
      // A low limit above the high one (0xD3, 13.19 V).
      {nullptr, "in-min 4 14", 1,
       "0x2c: in4 (+12V) min 14 V would not be below its max 13.188 V; set the max first", 225,
       0xA5, 0x00},
      {nullptr, "in-min 4 10.8", 0, "0x2c: in4 (+12V) min = 10.813 V [0x34: 0xad]", 225, 0xA5,
       0xAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);  // set saves into a folder that exists
    if (c.file != nullptr) {
      std::ofstream(config.path) << c.file;
      std::string error;
      ASSERT_TRUE(LoadConfig(config.path, true, &config, &error)) << error;
    } else {
      config = Config{};
      config.path = (dir / "telvmon.toml").string();
    }
    // Chip 0x2c: fan1 minimum 1500 RPM at divisor 4, in4 max 13.19 V. Chip 0x2e stands beside
    // it; the same refusal on 0x2c keeps 0x2e untouched too. Each TelvInit programs the
    // limits, so the chips hold these through a test device that keeps them.
    Capture out;
    Capture err;
    ASSERT_EQ(TelvInit(0x2C), 0u);
    ASSERT_EQ(TelvInit(0x2E), 0u);
    for (uint8_t addr : {0x2C, 0x2E}) {
      host->SetReg(addr, 0x47, 0xA5);
      host->SetReg(addr, 0x3B, 225);
      host->SetReg(addr, 0x33, 0xD3);
      host->SetReg(addr, 0x34, 0x00);
    }
    EXPECT_EQ(Set(c.set, {0x2C, 0x2E}, &out, &err), c.status);
    TelvDeInit(0x2C);
    TelvDeInit(0x2E);
    const std::string report = c.status == 0 ? out.Text() : err.Text();
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    for (uint8_t addr : {0x2C, 0x2E}) {
      EXPECT_EQ(host->Reg(addr, 0x3B), c.fan1_limit) << std::hex << +addr;
      EXPECT_EQ(host->Reg(addr, 0x47), c.divisors) << std::hex << +addr;
      EXPECT_EQ(host->Reg(addr, 0x34), c.in4_min) << std::hex << +addr;
    }
    if (c.status != 0) {
      EXPECT_EQ(out.Text(), "") << "nothing written, nothing reported as written";
      EXPECT_EQ(c.file == nullptr ? "" : File(), c.file == nullptr ? "" : c.file)
          << "the file is unchanged";
    }
  }
}

TEST_F(TelvmonSetTest, SetReportsChipAndDeviceErrorsInWords) {
  host->AddFault({0x2C, 0x19, telv::sim::Dir::kWrite, 0});
  Capture out;
  Capture err;
  EXPECT_EQ(Set("dac 16", {0x2C, 0x2D}, &out, &err), 1);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(),
            "telvmon: 0x2d: cannot initialise the chip: I/O error on the bus (1117)\n"
            "telvmon: 0x2c: setting DAC output to 16 failed: I/O error on the bus (1117)\n");
  EXPECT_EQ(telv::InitCount.load(), 0) << "the failed DAC write released its chip";
  EXPECT_FALSE(std::filesystem::exists(config.path)) << "nothing written, nothing saved";

  host->FailOpen(5);
  Capture denied;
  EXPECT_EQ(Set("dac 16", {0x2C}, &out, &denied), 1);
  EXPECT_EQ(denied.Text(),
            "telvmon: no permission to open /dev/i2c-0 (5); run as root or join its group\n");

  // The adapter held by another process (a running server): refused, with what to do.
  host->FailOpen(32);
  Capture held;
  EXPECT_EQ(Set("dac 16", {0x2C}, &out, &held), 1);
  EXPECT_NE(
      held.Text().find("Stop the server, or put the value into " + config.path + " and reload it"),
      std::string::npos)
      << held.Text();
  EXPECT_NE(held.Text().find("set: the adapter is in use by another program (32), most likely"),
            std::string::npos)
      << held.Text();
}

}  // namespace
}  // namespace telvmon
