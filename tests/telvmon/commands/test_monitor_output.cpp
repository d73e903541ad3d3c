// telvmon against simulated chips with fixed registers: the listing, the --raw bytes, the JSON
// objects, chip and device errors, and what `set` writes.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "chip/chip_state.h"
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
        {0x21, 0xC0},  // in0 192: 2.70 V
        {0x20, 0xC1},  // in1 193: 2.5130 V
        {0x22, 0xAD},  // in2 173: 2.9734 V
        {0x23, 0xD3},  // in3 211: 5.4948 V
        {0x24, 0xC0},  // in4 192: 12.00 V
        {0x25, 0x00},  // in5 0: 0.00 V
        {0x27, 0xF6},  // -10 degrees C
        {0x28, 0x70},  // fan0 count 112 at divisor 4: 3013 RPM
        {0x29, 0xFF},  // fan1 stopped
        {0x47, 0xA5},  // both divisor fields 2 (divisor 4), VID bits 0-3 = 5
        {0x49, 0x01},  // VID bit 4: VID 0x15
        {0x41, 0x92},  // in0 (bit 1), temperature (bit 4), fan1 (bit 7)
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
            "lm81-0x2c\n"
            "Adapter: SMBus adapter /dev/i2c-0\n"
            "in0 Vccp1:  +2.70 V  (min =  +0.00 V, max =  +3.59 V)  ALARM\n"
            "in1 +2.5V:  +2.51 V  (min =  +0.00 V, max =  +3.32 V)\n"
            "in2 +3.3V:  +2.97 V  (min =  +0.00 V, max =  +4.38 V)\n"
            "in3 +5V:    +5.49 V  (min =  +0.00 V, max =  +6.64 V)\n"
            "in4 +12V:  +12.00 V  (min =  +0.00 V, max = +15.94 V)  ALARM\n"
            "in5 Vccp2:  +0.00 V  (min =  +0.00 V, max =  +3.59 V)\n"
            "fan0:       3013 RPM  (min = 0 RPM, div = 4)\n"
            "fan1:        stopped  (min = 0 RPM, div = 4)  ALARM\n"
            "temp:        -10 °C   (lim0 = -55 °C, lim1 = +127 °C, lim2 = 1)  ALARM\n"
            "vid:      0x15\n"
            "alarms:   status2 bit 7\n"
            "\n"
            "lm81-0x2d\n"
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
      "in0 Vccp1:  +2.70 V  (min =  +2.43 V, max =  +2.97 V)  [0x21: 0xc0, min 0xad, max 0xd3]  "
      "ALARM\n",
      "in1 +2.5V:  +2.51 V  (min =  +0.00 V, max =  +3.32 V)  [0x20: 0xc1, min 0x00, max 0xff]\n",
      // 0xE1 = 225 at divisor 4: 1500 RPM; a limit of 0 is no count at all.
      "fan0:       3013 RPM  (min = 1500 RPM, div = 4)  [count 0x70, min 0xe1, div code 2]\n",
      "fan1:        stopped  (min = -, div = 4)  [count 0xff, min 0x00, div code 2]  ALARM\n",
      "temp:        -10 °C   (lim0 = +60 °C, lim1 = +50 °C, lim2 = 3)  "
      "[0x27: 0xf6, limits 0x3c 0x32 0x03]  ALARM\n",
      "status:   0x92 0x81\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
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
      "{\"adapter\":\"SMBus adapter /dev/i2c-0\",\"ok\":true,\"chips\":["
      "{\"chip\":\"0x2c\",\"ok\":true,\"in\":["
      "{\"name\":\"in0\",\"label\":\"Vccp1\",\"register\":\"0x21\",\"volts\":2.7,\"min_volts\":0.0,"
      "\"max_volts\":3.586,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in1\",\"label\":\"+2.5V\",\"register\":\"0x20\",\"volts\":2.513,\"min_volts\":0."
      "0,"
      "\"max_volts\":3.32,\"alarm\":false,\"raw\":193,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in2\",\"label\":\"+3.3V\",\"register\":\"0x22\",\"volts\":2.973,\"min_volts\":0."
      "0,"
      "\"max_volts\":4.383,\"alarm\":false,\"raw\":173,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in3\",\"label\":\"+5V\",\"register\":\"0x23\",\"volts\":5.495,\"min_volts\":0.0,"
      "\"max_volts\":6.641,\"alarm\":false,\"raw\":211,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in4\",\"label\":\"+12V\",\"register\":\"0x24\",\"volts\":12.0,\"min_volts\":0.0,"
      "\"max_volts\":15.938,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in5\",\"label\":\"Vccp2\",\"register\":\"0x25\",\"volts\":0.0,\"min_volts\":0.0,"
      "\"max_volts\":3.586,\"alarm\":false,\"raw\":0,\"raw_min\":0,\"raw_max\":255}],"
      "\"temp\":{\"celsius\":-10,\"limit0_celsius\":-55,\"limit1_celsius\":127,\"limit2\":1,"
      "\"alarm\":true,\"raw\":246},"
      "\"fans\":[{\"name\":\"fan0\",\"state\":\"running\",\"rpm\":3013,\"min_rpm\":0,"
      "\"divisor\":4,\"alarm\":false,\"count\":112,\"limit_count\":255,\"divisor_code\":2},"
      "{\"name\":\"fan1\",\"state\":\"stopped\",\"rpm\":0,\"min_rpm\":0,\"divisor\":4,"
      "\"alarm\":true,\"count\":255,\"limit_count\":255,\"divisor_code\":2}],"
      "\"vid\":21,\"status\":[146,129],\"other_alarm_bits\":{\"status1\":[],\"status2\":[7]}},"
      "{\"chip\":\"0x2d\",\"ok\":false,\"error\":\"I/O error on the bus\",\"code\":1117,"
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
  EXPECT_NE(text.find("in0 Vccp1        2.70 V !    error 1117"), std::string::npos) << text;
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
      {"in-max 4 13.5", 0x33, 216, 0, "0x2c: in4 (+12V) max set to 13.5\n", "in4_max = 13.5"},
      {"in-min 0 2.43", 0x2E, 173, 0, "0x2c: in0 (Vccp1) min set to 2.43\n", "in0_min = 2.43"},
      {"temp-limit 1 50", 0x39, 0x32, 0, "temperature limit 1 set to 50", "temp_limit1 = 50"},
      // 1500 RPM at divisor 4 (0x47 = 0xA5) is the count 225.
      {"fan-min 0 1500", 0x3B, 225, 0, "fan0 min set to 1500", "fan0_min = 1500"},
      // 1000 RPM needs more than divisor 4 allows: nothing is written, and it is a failure of
      // the request (1), not a usage error.
      {"fan-min 1 1000", 0x3C, 0xFF, 1, "1000 RPM cannot be set at divisor 4 (1329 to", nullptr},
      {"fan-div 1 8", 0x47, 0xE5, 0, "fan1 divisor set to 8", "fan1_div = 8"},
      {"dac 0x80", 0x19, 0x80, 0, "DAC output set to 0x80", "dac = 128"},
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

TEST_F(TelvmonSetTest, SetReportsChipAndDeviceErrorsInWords) {
  host->AddFault({0x2C, 0x19, telv::sim::Dir::kWrite, 0});
  Capture out;
  Capture err;
  EXPECT_EQ(Set("dac 16", {0x2C, 0x2D}, &out, &err), 1);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(),
            "telvmon: 0x2c: setting DAC output to 16 failed: I/O error on the bus (1117)\n"
            "telvmon: 0x2d: cannot initialise the chip: I/O error on the bus (1117)\n");
  EXPECT_EQ(telv::InitCount.load(), 0) << "the failed DAC write released its chip";
  EXPECT_FALSE(std::filesystem::exists(config.path)) << "nothing written, nothing saved";

  host->FailOpen(5);
  Capture denied;
  EXPECT_EQ(Set("dac 16", {0x2C}, &out, &denied), 1);
  EXPECT_EQ(denied.Text(),
            "telvmon: no permission to open /dev/i2c-0; run as root or join its group\n");

  // The adapter held by another process (a running server): refused, with what to do.
  host->FailOpen(32);
  Capture held;
  EXPECT_EQ(Set("dac 16", {0x2C}, &out, &held), 1);
  EXPECT_NE(
      held.Text().find("Stop the server, or put the value into " + config.path + " and reload it"),
      std::string::npos)
      << held.Text();
}

}  // namespace
}  // namespace telvmon
