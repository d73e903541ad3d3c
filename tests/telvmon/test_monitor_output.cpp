// telvmon against simulated chips with fixed registers: the listing, the --raw bytes, the JSON
// objects, chip and device errors, and what `set` writes.
#include "capture.h"
#include "chip/chip_state.h"
#include "fixture.h"
#include "monitor.h"
#include "options.h"
#include "platform/win32.h"
#include "set_command.h"

namespace telvmon {
namespace {

// Passed to RunMonitor as its wait callback. Instead of sleeping, it moves the simulated clock on
// by ms and returns whatever AdvanceClock returns. Watch intervals therefore cost no real time,
// and GetTickCount shows their sum.
bool WaitVirtual(uint32_t ms) { return telv::platform::AdvanceClock(ms); }

// Every test starts with simulated chip 0x2C holding the bytes below and with 0x2D unreachable. A
// run over both chips therefore yields one full listing and one chip error.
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
    // The bytes are stored before any chip is initialised. The listing test shows that the limit
    // registers then hold what TelvInit programs, while these reading, divisor, VID and status
    // bytes appear as stored.
    for (const auto& r : regs) host->SetReg(0x2C, r.reg, r.value);
    // Every transfer to 0x2D fails, so its TelvInit reports the I/O error code 1117 that the
    // listing, JSON and set tests expect.
    host->FailAddress(0x2D);  // no chip answers at 0x2D
  }

  // Lists the addresses in the order given, which is the order the chips appear in each output
  // below, and sets chip_count to how many there are.
  static Options Chips(std::initializer_list<uint8_t> chips) {
    Options options;
    for (uint8_t addr : chips) options.chips[options.chip_count++] = addr;
    return options;
  }
};

// After TelvInit the limits are the ones it programs: voltages 0x00 to 0xFF, temperature
// 0xC9 (-55), 0x7F (127) and 0xC9 & 7 = 1, fans 0xFF (a stopped fan, shown as 0 RPM).
TEST_F(TelvmonOutputTest, ListingShowsEveryQuantityWithItsAlarmAndChipErrors) {
  Capture out;
  Capture err;
  // The return is 1 because 0x2D fails, even though 0x2C is listed in full.
  EXPECT_EQ(RunMonitor(Chips({0x2C, 0x2D}), WaitVirtual, false, out.file(), err.file()), 1)
      << "a chip that does not answer is a chip error";
  // Each voltage is linear in its raw byte, so a limit of 0xFF scales the reading: in0 gives 255 ×
  // 2.70 / 192 = 3.59 and in4 gives 255 × 12.00 / 192 = 15.94. The fan0 speed agrees with 1350000
  // / (112 × 4) = 3013. The alarms line names only the status bit left over once in0, temp, fan1
  // and in4 have claimed theirs.
  EXPECT_EQ(out.Text(),
            "lm81-0x2c\n"
            "Adapter: SMBus adapter /dev/i2c-0\n"
            "in0:        +2.70 V  (min =  +0.00 V, max =  +3.59 V)  ALARM\n"
            "in1:        +2.51 V  (min =  +0.00 V, max =  +3.32 V)\n"
            "in2:        +2.97 V  (min =  +0.00 V, max =  +4.38 V)\n"
            "in3:        +5.49 V  (min =  +0.00 V, max =  +6.64 V)\n"
            "in4:       +12.00 V  (min =  +0.00 V, max = +15.94 V)  ALARM\n"
            "in5:        +0.00 V  (min =  +0.00 V, max =  +3.59 V)\n"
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
  // A chip error goes into the listing on stdout, so stderr stays empty.
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(telv::InitCount.load(), 0) << "every chip is released again";
}

TEST_F(TelvmonOutputTest, RawShowsTheRegisterBytesBesideTheLimitsTheyStandFor) {
  Options options = Chips({0x2C});
  options.raw = true;
  // The chip is initialised here, before the limit bytes are stored, so the run shows these bytes
  // rather than the limits TelvInit programs, as the expected lines below prove.
  ASSERT_EQ(TelvInit(0x2C), 0u);
  const struct {
    uint8_t reg, value;
  } limits[] = {{0x2E, 0xAD}, {0x2D, 0xD3}, {0x38, 0x3C}, {0x39, 0x32}, {0x3A, 0xCB},
                {0x3B, 0xE1}, {0x3C, 0x00}};
  // 0x2E and 0x2D are in0's min and max, 0x38 to 0x3A are the three temperature limits, and 0x3B
  // and 0x3C are the fan minimums.
  for (const auto& l : limits) host->SetReg(0x2C, l.reg, l.value);
  Capture out;
  Capture err;
  EXPECT_EQ(RunMonitor(options, WaitVirtual, false, out.file(), err.file()), 0);
  const std::string text = out.Text();
  // in0's limits 0xAD and 0xD3 give 173 × 2.70 / 192 = 2.43 V and 211 × 2.70 / 192 = 2.97 V. lim2
  // shows only the low three bits of 0x3A: 0xCB & 7 = 3, printed as 0x03 in the raw bracket as
  // well.
  const char* lines[] = {
      "in0:        +2.70 V  (min =  +2.43 V, max =  +2.97 V)  [0x21: 0xc0, min 0xad, max 0xd3]  "
      "ALARM\n",
      "in1:        +2.51 V  (min =  +0.00 V, max =  +3.32 V)  [0x20: 0xc1, min 0x00, max 0xff]\n",
      // 0xE1 = 225 at divisor 4: 1500 RPM; a limit of 0 is no count at all.
      "fan0:       3013 RPM  (min = 1500 RPM, div = 4)  [count 0x70, min 0xe1, div code 2]\n",
      "fan1:        stopped  (min = -, div = 4)  [count 0xff, min 0x00, div code 2]  ALARM\n",
      "temp:        -10 °C   (lim0 = +60 °C, lim1 = +50 °C, lim2 = 3)  "
      "[0x27: 0xf6, limits 0x3c 0x32 0x03]  ALARM\n",
      "status:   0x92 0x81\n",
  };
  // Each line is searched for as a substring, so the rest of the listing may differ. A miss prints
  // the line and the full text.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(TelvmonOutputTest, JsonIsOneObjectPerChipWithStableKeys) {
  Options options = Chips({0x2C, 0x2D});
  options.json = true;
  Capture out;
  Capture err;
  // The return is 1, as in the listing, since 0x2D still fails.
  EXPECT_EQ(RunMonitor(options, WaitVirtual, false, out.file(), err.file()), 1);
  // The output is one line per chip. A good chip carries three-decimal volts beside the raw bytes:
  // raw 246 is the -10 °C byte 0xF6, and status 146 and 129 are 0x92 and 0x81. Its
  // other_alarm_bits lists status bits no quantity claims. A failed chip carries only the error
  // text, its code and the call that failed.
  EXPECT_EQ(
      out.Text(),
      "{\"chip\":\"0x2c\",\"adapter\":\"SMBus adapter /dev/i2c-0\",\"ok\":true,\"in\":["
      "{\"name\":\"in0\",\"register\":\"0x21\",\"volts\":2.700,\"min_volts\":0.000,"
      "\"max_volts\":3.586,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in1\",\"register\":\"0x20\",\"volts\":2.513,\"min_volts\":0.000,"
      "\"max_volts\":3.320,\"alarm\":false,\"raw\":193,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in2\",\"register\":\"0x22\",\"volts\":2.973,\"min_volts\":0.000,"
      "\"max_volts\":4.383,\"alarm\":false,\"raw\":173,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in3\",\"register\":\"0x23\",\"volts\":5.495,\"min_volts\":0.000,"
      "\"max_volts\":6.641,\"alarm\":false,\"raw\":211,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in4\",\"register\":\"0x24\",\"volts\":12.000,\"min_volts\":0.000,"
      "\"max_volts\":15.938,\"alarm\":true,\"raw\":192,\"raw_min\":0,\"raw_max\":255},"
      "{\"name\":\"in5\",\"register\":\"0x25\",\"volts\":0.000,\"min_volts\":0.000,"
      "\"max_volts\":3.586,\"alarm\":false,\"raw\":0,\"raw_min\":0,\"raw_max\":255}],"
      "\"temp\":{\"celsius\":-10,\"limit0_celsius\":-55,\"limit1_celsius\":127,\"limit2\":1,"
      "\"alarm\":true,\"raw\":246},"
      "\"fans\":[{\"name\":\"fan0\",\"state\":\"running\",\"rpm\":3013,\"min_rpm\":0,"
      "\"divisor\":4,\"alarm\":false,\"count\":112,\"limit_count\":255,\"divisor_code\":2},"
      "{\"name\":\"fan1\",\"state\":\"stopped\",\"rpm\":0,\"min_rpm\":0,\"divisor\":4,"
      "\"alarm\":true,\"count\":255,\"limit_count\":255,\"divisor_code\":2}],"
      "\"vid\":21,\"status\":[146,129],\"other_alarm_bits\":{\"status1\":[],\"status2\":[7]}}\n"
      "{\"chip\":\"0x2d\",\"adapter\":\"SMBus adapter /dev/i2c-0\",\"ok\":false,"
      "\"error\":\"I/O error on the bus\",\"code\":1117,\"call\":\"TelvInit\"}\n");
}

TEST_F(TelvmonOutputTest, WatchShowsAFrameEveryIntervalAndStopsAfterCount) {
  Options options = Chips({0x2C});
  options.watch = true;
  options.count = 3;
  options.interval_ms = 2000;
  Capture out;
  Capture err;
  const uint32_t before = GetTickCount();
  EXPECT_EQ(RunMonitor(options, WaitVirtual, false, out.file(), err.file()), 0);
  // The run waits kFirstSampleMs plus two 2000 ms intervals of virtual time, one interval fewer
  // than there are frames.
  EXPECT_EQ(GetTickCount() - before, kFirstSampleMs + 2 * 2000u);
  const std::string text = out.Text();
  size_t frames = 0;
  // Counts frames by their header line. Searching on from at + 1 finds each header exactly once.
  for (size_t at = text.find("lm81-0x2c\n"); at != std::string::npos;
       at = text.find("lm81-0x2c\n", at + 1))
    ++frames;
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no terminal control when piped";
}

TEST_F(TelvmonOutputTest, MissingAdapterIsOneClearLine) {
  // Opening the device fails with code 2, which Win32 uses for a file that is not found.
  // RunMonitor gives up before any chip, writing nothing to stdout and a single line to stderr for
  // all four chips.
  host->FailOpen(2);
  Capture out;
  Capture err;
  EXPECT_EQ(RunMonitor(Chips({0x2C, 0x2D, 0x2E, 0x2F}), WaitVirtual, false, out.file(),
                       err.file()),
            1);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(),
            "telvmon: /dev/i2c-0 does not exist (no SMBus adapter, or i2c-dev not loaded); "
            "`telvmon adapters` lists them; 'telvmon --simulate' shows a demo\n");
}

TEST_F(TelvmonOutputTest, SetWritesTheConvertedValueAndReportsTheResult) {
  using What = SetRequest::What;
  // Each case runs RunSet on chip 0x2C and checks one register, the exit status and a part of the
  // report.
  struct Case {
    What what;
    // index picks the channel, limit or fan. raw is the byte for voltage, temperature, divisor and
    // DAC requests, and rpm is used only by kFanMin.
    uint8_t index, raw;
    uint32_t rpm;
    uint8_t reg;       // the register that must hold `expect` afterwards
    uint8_t expect;
    // RunSet's return: 0 on success, 2 when the value cannot be set.
    int status;
    const char* report;  // part of stdout (status 0) or stderr
  };
  // in4's max lands in 0x33, in0's min in 0x2E, and temperature limit 1 in 0x39. For the divisor
  // case, 0xA5 with fan1's bits 6-7 set to 3 gives 0xE5.
  const Case cases[] = {
      {What::kVoltMax, 4, 216, 0, 0x33, 216, 0, "0x2c: in4 max set to v: success\n"},
      {What::kVoltMin, 0, 173, 0, 0x2E, 173, 0, "0x2c: in0 min set to v: success\n"},
      {What::kTempLimit, 1, 0x32, 0, 0x39, 0x32, 0, "temperature limit 1 set to v: success"},
      // 1500 RPM at divisor 4 (0x47 = 0xA5) is the count 225.
      {What::kFanMin, 0, 0, 1500, 0x3B, 225, 0, "fan0 min set to v: success"},
      // 300 RPM needs more than divisor 4 allows: nothing is written.
      {What::kFanMin, 1, 0, 300, 0x3C, 0xFF, 2, "300 RPM cannot be set at divisor 4 (1329 to"},
      {What::kFanDivisor, 1, 3, 0, 0x47, 0xE5, 0, "fan1 divisor set to v: success"},
      {What::kDac, 0, 0x80, 0, 0x19, 0x80, 0, "DAC output set to v: success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Options options = Chips({0x2C});
    options.set = true;
    // The last field is the text the report echoes, as in "set to v".
    options.set_request = {c.what, c.index, c.raw, c.rpm, "v"};
    // 0x47 is reset for every case, so each fan case computes at divisor 4 whatever an earlier
    // case wrote.
    host->SetReg(0x2C, 0x47, 0xA5);
    Capture out;
    Capture err;
    EXPECT_EQ(RunSet(options, out.file(), err.file()), c.status);
    // In the 300 RPM case, 0x3C still holds 0xFF, the fan limit TelvInit programs, which shows
    // nothing was written.
    EXPECT_EQ(host->Reg(0x2C, c.reg), c.expect);
    // Success is reported on stdout and failure on stderr.
    const std::string report = c.status == 0 ? out.Text() : err.Text();
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    // RunSet releases the chip after each request, whether it succeeded or not.
    EXPECT_EQ(telv::InitCount.load(), 0);
  }
}

TEST_F(TelvmonOutputTest, SetReportsChipAndDeviceErrorsInWords) {
  Options options = Chips({0x2C, 0x2D});
  options.set = true;
  options.set_request = {SetRequest::What::kDac, 0, 0x10, 0, "16"};
  // Writing register 0x19 of 0x2C fails, and 0x2D fails as in every test, so both chips produce an
  // error line.
  host->AddFault({0x2C, 0x19, telv::sim::Dir::kWrite, 0});
  Capture out;
  Capture err;
  // RunSet goes on to 0x2D after 0x2C fails and returns 1. The two errors name different steps:
  // the DAC write and the initialisation.
  EXPECT_EQ(RunSet(options, out.file(), err.file()), 1);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(),
            "telvmon: 0x2c: setting DAC output to 16 failed: I/O error on the bus (1117)\n"
            "telvmon: 0x2d: cannot initialise the chip: I/O error on the bus (1117)\n");
  EXPECT_EQ(telv::InitCount.load(), 0) << "the failed DAC write released its chip";

  // Code 5 is Win32's access denied. The open failure is reported once in its own words, with no
  // per-chip lines.
  host->FailOpen(5);
  Capture denied;
  EXPECT_EQ(RunSet(options, out.file(), denied.file()), 1);
  EXPECT_EQ(denied.Text(),
            "telvmon: no permission to open /dev/i2c-0; run as root or join its group\n");
}

}  // namespace
}  // namespace telvmon
