// telvmon's command line: what each form asks for, and the usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace telvmon {
namespace {

// Puts "telvmon" in front as the program name, so each case lists only its arguments. args is
// taken by value, so the insert leaves the caller's vector alone.
ParseResult Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "telvmon");
  return ParseArgs(static_cast<int>(args.size()), args.data(), options, error);
}

// Each case gives the arguments and the options they must produce. With nothing given, the
// interval is 2000 ms, count is 0 and all four chips are read.
TEST(TelvmonArgs, MonitoringForms) {
  struct Case {
    std::vector<const char*> args;
    bool simulate, json, raw, watch;
    uint32_t interval_ms, count;
    std::vector<uint8_t> chips;
  };
  // The chips a command line without --chip reads: every address from 0x2C to 0x2F.
  const std::vector<uint8_t> all = {0x2C, 0x2D, 0x2E, 0x2F};
  // --watch takes seconds and stores milliseconds, so "5" becomes 5000 and "0.5" becomes 500. In
  // the chip case, "47" is decimal for 0x2F, and 0x2e given twice yields a single 0x2E entry.
  const Case cases[] = {
      {{}, false, false, false, false, 2000, 0, all},
      {{"--simulate"}, true, false, false, false, 2000, 0, all},
      {{"--once", "--json"}, false, true, false, false, 2000, 0, all},
      {{"--watch"}, false, false, false, true, 2000, 0, all},
      {{"--watch", "5"}, false, false, false, true, 5000, 0, all},
      {{"--watch", "0.5", "--count", "3"}, false, false, false, true, 500, 3, all},
      {{"--watch", "--raw"}, false, false, true, true, 2000, 0, all},
      {{"--chip", "0x2e", "--chip", "47", "--chip", "0x2E"}, false, false, false, false, 2000, 0,
       {0x2E, 0x2F}},
  };
  for (const Case& c : cases) {
    // Prints the case's arguments with any failure, so a failing row in the table can be told
    // apart from the others.
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.simulate, c.simulate);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.raw, c.raw);
    EXPECT_EQ(options.watch, c.watch);
    EXPECT_EQ(options.interval_ms, c.interval_ms);
    EXPECT_EQ(options.count, c.count);
    EXPECT_FALSE(options.set);
    // Only the first chip_count entries of options.chips are filled, so just that prefix is
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(options.chips, options.chips + options.chip_count), c.chips);
  }
}

// A set command's value is turned into the raw register value. A voltage maps its input's full
// scale to 192, rounded: 2.43 V on in0 (2.7 V full scale) gives 172.8, so 173. A temperature is
// stored as a signed byte: -55 gives 256 - 55 = 201 = 0xC9. A fan divisor is stored as its power
// of two: 8 gives 3 and 1 gives 0.
TEST(TelvmonArgs, SetFormsAreConvertedToWhatTheSettersTake) {
  using What = SetRequest::What;
  struct Case {
    std::vector<const char*> args;
    What what;
    uint8_t index;
    uint8_t raw;
    uint32_t rpm;
  };
  // The last case shows that --simulate and --chip may come before set, unlike --json, which the
  // error cases refuse.
  const Case cases[] = {
      {{"set", "in-min", "0", "2.43"}, What::kVoltMin, 0, 173, 0},  // 2.43 / 2.7 * 192 = 172.8
      {{"set", "in-max", "4", "13.5"}, What::kVoltMax, 4, 216, 0},  // 13.5 / 12 * 192
      {{"set", "in-max", "3", "0"}, What::kVoltMax, 3, 0, 0},
      {{"set", "temp-limit", "1", "-55"}, What::kTempLimit, 1, 0xC9, 0},
      {{"set", "temp-limit", "0", "127"}, What::kTempLimit, 0, 0x7F, 0},
      {{"set", "temp-limit", "2", "7"}, What::kTempLimit, 2, 7, 0},
      {{"set", "fan-min", "1", "1500"}, What::kFanMin, 1, 0, 1500},
      {{"set", "fan-div", "0", "8"}, What::kFanDivisor, 0, 3, 0},
      {{"set", "fan-div", "1", "1"}, What::kFanDivisor, 1, 0, 0},
      {{"set", "dac", "0xff"}, What::kDac, 0, 0xFF, 0},
      {{"--simulate", "--chip", "0x2d", "set", "dac", "0"}, What::kDac, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    ASSERT_TRUE(options.set);
    EXPECT_EQ(options.set_request.what, c.what);
    EXPECT_EQ(options.set_request.index, c.index);
    // For fan-min the value travels in rpm, so raw is not compared there.
    if (c.what != What::kFanMin) EXPECT_EQ(options.set_request.raw, c.raw);
    EXPECT_EQ(options.set_request.rpm, c.rpm);
  }
}

// Each case must be refused as a usage error, and the error must contain the given fragment.
TEST(TelvmonArgs, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* message;  // a part of the one-line error
  };
  // The top of the in4 range, 15.94 V, is 12 V * 255 / 192 = 15.9375. So 16 V is refused while
  // 13.5 V is accepted. A chip address must carry its 0x prefix ("2c" is refused) and lie from
  // 0x2c to 0x2f.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
      {{"--chip"}, "is not a chip address"},
      {{"--chip", "0x30"}, "'0x30' is not a chip address 0x2c to 0x2f"},
      {{"--chip", "0x2b"}, "is not a chip address"},
      {{"--chip", "2c"}, "is not a chip address"},
      {{"--once", "--watch"}, "exclude each other"},
      {{"--watch", "0"}, "is not a number of seconds"},
      {{"--watch", "abc"}, "is not a number of seconds"},
      {{"--count", "3"}, "--count needs --watch"},
      {{"--watch", "--count", "0"}, "is not a number of readings"},
      {{"set"}, "say what to set"},
      {{"set", "volts", "1"}, "unknown setting 'volts'"},
      {{"set", "in-max", "4"}, "expects 2 values"},
      {{"set", "in-max", "6", "1.0"}, "'6' is not a voltage input 0 to 5"},
      {{"set", "in-max", "4", "16"}, "is not a voltage from 0 to 15.94 V for in4"},
      {{"set", "in-min", "0", "-0.1"}, "is not a voltage"},
      {{"set", "in-min", "0", "1,5"}, "is not a voltage"},
      {{"set", "temp-limit", "0", "-56"}, "from -55 to 127"},
      {{"set", "temp-limit", "1", "128"}, "from -55 to 127"},
      {{"set", "temp-limit", "2", "8"}, "from 0 to 7"},
      {{"set", "temp-limit", "3", "1"}, "is not a limit selector 0 to 2"},
      {{"set", "fan-min", "2", "1500"}, "is not a fan 0 to 1"},
      {{"set", "fan-min", "0", "0"}, "is not a speed"},
      {{"set", "fan-div", "0", "3"}, "is not a divisor 1, 2, 4 or 8"},
      {{"set", "dac", "256"}, "is not a value from 0 to 255"},
      {{"set", "dac", "-1"}, "is not a value from 0 to 255"},
      {{"--json", "set", "dac", "1"}, "apply to monitoring only"},
      {{"--adapter"}, "--adapter: say which adapter"},
      {{"--adapter", ""}, "--adapter: say which adapter"},
      {{"adapters", "--json"}, "adapters: takes no other option than --adapter"},
      {{"--chip", "0x2c", "adapters"}, "adapters: takes no other option than --adapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    Options options;
    std::string error;
    EXPECT_EQ(Parse(c.args, &options, &error), ParseResult::kUsageError);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(TelvmonArgs, AdapterChoiceAndTheAdapterList) {
  struct Case {
    std::vector<const char*> args;
    const char* adapter;
    bool adapters, set;
  };
  const Case cases[] = {
      {{"--adapter", "3"}, "3", false, false},
      {{"--adapter", "SMBus I801", "--once"}, "SMBus I801", false, false},
      {{"--adapter", "/dev/i2c-7", "set", "dac", "1"}, "/dev/i2c-7", false, true},
      {{"adapters"}, "", true, false},
      {{"--adapter", "1", "adapters"}, "1", true, false},
      {{"adapters", "--adapter", "1"}, "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.adapter, c.adapter);
    EXPECT_EQ(options.adapters, c.adapters);
    EXPECT_EQ(options.set, c.set);
  }
}

// --help or -h returns kHelp even when it follows other options.
TEST(TelvmonArgs, HelpWins) {
  Options options;
  std::string error;
  EXPECT_EQ(Parse({"--simulate", "--help"}, &options, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &options, &error), ParseResult::kHelp);
}

}  // namespace
}  // namespace telvmon
