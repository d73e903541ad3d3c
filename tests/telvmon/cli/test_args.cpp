// telvmon's command line: what each form asks for, and the usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/numbers.h"
#include "cli/options.h"
#include "commands/service_command.h"

namespace telvmon {
namespace {

// ParseArgs takes a whole argv, so the program name is put in front. The vector is taken by value,
// so the insert leaves the case's own list unchanged.
ParseResult Parse(std::vector<const char*> args, Options* options, std::string* text) {
  args.insert(args.begin(), "telvmon");
  return ParseArgs(static_cast<int>(args.size()), args.data(), options, text);
}

// The words are copied into strings so that the trace and failure messages show the case's
// arguments as text.
std::string Show(const std::vector<const char*>& args) {
  return testing::PrintToString(std::vector<std::string>(args.begin(), args.end()));
}

// Without options, telvmon monitors once every 2000 ms with count 0. The seconds for --watch may
// follow as the next word or after '=', and fractions convert to milliseconds, so 0.5 becomes 500.
// A following option is not taken as seconds, so "--watch --count=3" keeps 2000. Chip addresses
// accept hexadecimal or decimal (47 is 0x2F), and a repeated address (0x2e, then 0x2E) is kept
// once, in the order of its first appearance.
TEST(TelvmonArgs, MonitoringForms) {
  struct Case {
    std::vector<const char*> args;
    bool simulate, json, raw, watch;
    uint32_t interval_ms, count;
    std::vector<uint8_t> chips;  // empty: not given, the configuration decides
  };
  const Case cases[] = {
      {{}, false, false, false, false, 2000, 0, {}},
      {{"--simulate"}, true, false, false, false, 2000, 0, {}},
      {{"--once", "--json"}, false, true, false, false, 2000, 0, {}},
      {{"--watch"}, false, false, false, true, 2000, 0, {}},
      {{"--watch", "5"}, false, false, false, true, 5000, 0, {}},
      {{"--watch=5"}, false, false, false, true, 5000, 0, {}},
      {{"--watch", "0.5", "--count", "3"}, false, false, false, true, 500, 3, {}},
      {{"--watch", "--count=3"}, false, false, false, true, 2000, 3, {}},
      {{"--watch", "--raw"}, false, false, true, true, 2000, 0, {}},
      {{"--chip", "0x2e", "--chip=47", "--chip", "0x2E"},
       false,
       false,
       false,
       false,
       2000,
       0,
       {0x2E, 0x2F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.command, Command::kMonitor);
    EXPECT_EQ(options.simulate, c.simulate);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.raw, c.raw);
    EXPECT_EQ(options.watch, c.watch);
    EXPECT_EQ(options.interval_ms, c.interval_ms);
    EXPECT_EQ(options.count, c.count);
    // The chips are a fixed array plus a count, so only the first chip_count entries are compared.
    EXPECT_EQ(std::vector<uint8_t>(options.chips, options.chips + options.chip_count), c.chips);
  }
}

TEST(TelvmonArgs, SubcommandsAndTheirOptionsInEitherPlace) {
  struct Case {
    std::vector<const char*> args;
    Command command;
    const char* listen;
    const char* config;
    const char* adapter;
  };
  const Case cases[] = {
      {{"serve"}, Command::kServe, "127.0.0.1:9781", "", ""},
      {{"serve", "--listen", "0.0.0.0:9100"}, Command::kServe, "0.0.0.0:9100", "", ""},
      {{"--config=/tmp/t.toml", "serve", "--listen=[::1]:1"},
       Command::kServe,
       "[::1]:1",
       "/tmp/t.toml",
       ""},
      {{"serve", "--adapter", "SMBus I801"}, Command::kServe, "127.0.0.1:9781", "", "SMBus I801"},
      {{"adapters"}, Command::kAdapters, "127.0.0.1:9781", "", ""},
      {{"set", "--config", "c.toml", "dac", "1"}, Command::kSet, "127.0.0.1:9781", "c.toml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.listen, c.listen);
    EXPECT_EQ(options.config_path, c.config);
    EXPECT_EQ(options.adapter, c.adapter);
  }
  // --simulate-silence takes ADDRESS:SECONDS, so 0x2d:2.5 silences chip 0x2D after 2500 ms.
  Options options;
  std::string error;
  ASSERT_EQ(Parse({"--simulate", "--simulate-silence", "0x2d:2.5", "serve"}, &options, &error),
            ParseResult::kOk)
      << error;
  EXPECT_EQ(options.simulation.silence.addr, 0x2D);
  EXPECT_EQ(options.simulation.silence.after_ms, 2500u);
  // The same Options object is parsed again, and only from_url is checked afterwards.
  ASSERT_EQ(Parse({"--from", "http://127.0.0.1:9781", "--json"}, &options, &error),
            ParseResult::kOk);
  EXPECT_EQ(options.from_url, "http://127.0.0.1:9781");
}

// The adapter is kept as the text given, whether a number, a name with a space or a device path.
// Only the adapters command accepts --adapter, and it may stand on either side of the word.
TEST(TelvmonArgs, AdapterChoiceAndTheAdapterList) {
  struct Case {
    std::vector<const char*> args;
    const char* adapter;
    Command command;
  };
  const Case cases[] = {
      {{"--adapter", "3"}, "3", Command::kMonitor},
      {{"--adapter", "SMBus I801", "--once"}, "SMBus I801", Command::kMonitor},
      {{"--adapter=/dev/i2c-7", "set", "dac", "1"}, "/dev/i2c-7", Command::kSet},
      {{"adapters"}, "", Command::kAdapters},
      {{"--adapter", "1", "adapters"}, "1", Command::kAdapters},
      {{"adapters", "--adapter", "1"}, "1", Command::kAdapters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.adapter, c.adapter);
    EXPECT_EQ(options.command, c.command);
  }
}

// The in-N numbers follow the kernel's naming, while index holds the library's channel: in0 is
// channel 1, in1 is channel 0, and in2 to in5 keep their numbers. Raw is what RawFromVolts gives,
// for example 2.43 / 2.7 * 192 = 172.8, which rounds to 173. temp-reg38, temp-max and temp-reg3a
// map to indices 0, 1 and 2, holding the signed byte (-55 is 0xC9). Fans 1 and 2 become indices 0
// and 1, and fan-div stores the divisor's code (8 gives 3). value keeps the user's number.
TEST(TelvmonArgs, SetFormsAreConvertedToWhatTheSettersTake) {
  using What = SetRequest::What;
  struct Case {
    std::vector<const char*> args;
    What what;
    uint8_t index;
    uint8_t raw;
    uint32_t rpm;
    double value;  // in the user's unit, as the configuration file keeps it
  };
  const Case cases[] = {
      // The kernel's input numbers; the request holds the library's channel or fan.
      {{"set", "in-min", "1", "2.43"}, What::kVoltMin, 0, 173, 0, 2.43},  // Vccp1: 2.43 / 2.7 * 192
      {{"set", "in-min", "0", "2.25"}, What::kVoltMin, 1, 173, 0, 2.25},  // +2.5V: 2.25 / 2.5 * 192
      {{"set", "in-max", "4", "13.5"}, What::kVoltMax, 4, 216, 0, 13.5},  // 13.5 / 12 * 192
      {{"set", "in-max", "3", "0"}, What::kVoltMax, 3, 0, 0, 0},
      {{"set", "temp-max", "-55"}, What::kTempLimit, 1, 0xC9, 0, -55},
      {{"set", "temp-reg38", "127"}, What::kTempLimit, 0, 0x7F, 0, 127},
      {{"set", "temp-reg3a", "7"}, What::kTempLimit, 2, 7, 0, 7},
      {{"set", "fan-min", "2", "1500"}, What::kFanMin, 1, 0, 1500, 1500},
      {{"set", "fan-div", "1", "8"}, What::kFanDivisor, 0, 3, 0, 8},
      {{"set", "fan-div", "2", "1"}, What::kFanDivisor, 1, 0, 0, 1},
      {{"set", "in-max", "4", "12"}, What::kVoltMax, 4, 192, 0, 12},
      {{"set", "in-max", "4", "0.5"}, What::kVoltMax, 4, 8, 0, 0.5},
      {{"set", "dac", "0xff"}, What::kDac, 0, 0xFF, 0, 255},
      {{"set", "dac", "10"}, What::kDac, 0, 10, 0, 10},
      {{"--simulate", "--chip", "0x2d", "set", "dac", "0"}, What::kDac, 0, 0, 0, 0},
      {{"set", "--chip", "0x2d", "dac", "0"}, What::kDac, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    ASSERT_EQ(options.command, Command::kSet);
    EXPECT_EQ(options.set_request.what, c.what);
    EXPECT_EQ(options.set_request.index, c.index);
    // For fan-min the count is not compared, because the request carries only the RPM. The count
    // is worked out when set runs against the chip's divisor.
    if (c.what != What::kFanMin) EXPECT_EQ(options.set_request.raw, c.raw);
    EXPECT_EQ(options.set_request.rpm, c.rpm);
    EXPECT_DOUBLE_EQ(options.set_request.value, c.value);
  }
}

// `service ACTION`, and the command line that `service install` registers: the options that
// choose the chips and the file, never the monitoring ones.
TEST(TelvmonArgs, ServiceActionsAndTheServiceCommandLine) {
  struct Case {
    std::vector<const char*> args;
    ServiceAction action;
    const char* run;  // ServiceArguments(options, "service run")
  };
  const Case cases[] = {
      {{"service", "install"}, ServiceAction::kInstall, "service run"},
      {{"--config", "C:/telv/my file.toml", "--simulate", "service", "install"},
       ServiceAction::kInstall,
       "--config \"C:/telv/my file.toml\" --simulate service run"},
      {{"--chip", "0x2d", "--adapter", "SMBus I801", "--chip", "0x2c", "service", "install"},
       ServiceAction::kInstall,
       "--adapter \"SMBus I801\" --chip 0x2d --chip 0x2c service run"},
      {{"service", "uninstall"}, ServiceAction::kUninstall, "service run"},
      {{"service", "start"}, ServiceAction::kStart, "service run"},
      {{"service", "stop"}, ServiceAction::kStop, "service run"},
      {{"service", "reload"}, ServiceAction::kReload, "service run"},
      {{"--config", "a.toml", "service", "run"},
       ServiceAction::kRun,
       "--config a.toml service run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    ASSERT_EQ(Parse(c.args, &options, &error), ParseResult::kOk) << error;
    EXPECT_EQ(options.command, Command::kService);
    EXPECT_EQ(options.service_action, c.action);
    EXPECT_EQ(ServiceArguments(options, "service run"), c.run);
  }
  const std::vector<std::vector<const char*>> refused = {
      {"service"},
      {"service", "restart"},
      {"--json", "service", "install"},
      {"--from", "http://127.0.0.1:9781", "service", "start"}};
  for (const auto& args : refused) {
    Options options;
    std::string error;
    EXPECT_EQ(Parse(args, &options, &error), ParseResult::kUsageError) << Show(args);
  }
}

TEST(TelvmonArgs, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* message;  // a part of the one-line error
  };
  const Case cases[] = {
      {{"--frobnicate"}, "--frobnicate"},
      {{"--chip"}, "--chip"},
      {{"--chip", "0x30"}, "'0x30' is not a chip address 0x2c to 0x2f"},
      {{"--chip", "0x2b"}, "is not a chip address"},
      {{"--chip", "2c"}, "is not a chip address"},
      {{"--chip", "054"}, "is not a chip address"},  // octal 054 would be 0x2c
      {{"--once", "--watch"}, "--watch"},
      {{"--watch", "0"}, "is not a number of seconds"},
      {{"--watch", "abc"}, "is not a number of seconds"},
      {{"--watch", "0x10"}, "is not a number of seconds"},
      // One rule for numbers: no leading zero, no exponent, no bare point, no signed hexadecimal.
      {{"--watch", "070"}, "'070' is not a number of seconds"},
      {{"--watch", "1e1"}, "is not a number of seconds"},
      {{"--watch", "--count", "07"}, "--count: '07'"},
      {{"--adapter", "070"}, "--adapter: '070' is not an adapter number"},
      {{"--adapter", "3x"}, "is not an adapter number"},
      {{"--adapter", "256"}, "is not an adapter number"},
      {{"serve", "--listen", "127.0.0.1:09781"}, "is not ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1"}, "is not ADDRESS:PORT"},
      {{"set", "in-max", "4", "1e1"}, "'1e1' is not a number"},
      {{"set", "in-max", "4", ".5"}, "'.5' is not a number"},
      {{"set", "in-max", "4", "12."}, "'12.' is not a number"},
      {{"set", "in-max", "4", "012"}, "'012' is not a number"},
      {{"set", "in-max", "4", "+12"}, "'+12' is not a number"},
      {{"set", "temp-max", "-0x10"}, "'-0x10' is not a temperature"},
      {{"set", "in-max", "04", "12"}, "'04' is not a voltage input 0 to 5"},
      {{"set", "fan-min", "01", "1500"}, "'01' is not a fan 1 or 2"},
      // --from names a server, and only a server.
      {{"--from", ""}, "--from: say which server"},
      {{"--simulate", "--from", "http://127.0.0.1:9781"}, "give one of them"},
      {{"--count", "3"}, "--watch"},
      {{"--watch", "--count", "0"}, "--count"},
      {{"--simulate-silence", "0x2d:5"}, "give --simulate"},
      {{"--simulate", "--simulate-silence", "0x30:5"}, "--simulate-silence"},
      {{"set"}, "WHAT"},
      {{"set", "volts", "1"}, "unknown setting 'volts'"},
      {{"set", "temp-limit", "1", "50"}, "unknown setting 'temp-limit'"},
      {{"set", "in-max", "4"}, "expects 2 values"},
      {{"set", "in-max", "6", "1.0"}, "'6' is not a voltage input 0 to 5"},
      {{"set", "in-max", "4", "16"}, "is not a voltage from 0 to 15.94 V for in4 (+12V)"},
      {{"set", "in-min", "0", "-0.1"}, "is not a voltage"},
      {{"set", "in-min", "1", "3.6"}, "is not a voltage from 0 to 3.59 V for in1 (Vccp1)"},
      {{"set", "in-min", "0", "1,5"}, "is not a number"},
      {{"set", "in-min", "0", "0x2"}, "is not a number"},
      {{"set", "temp-reg38", "-56"}, "from -55 to 127"},
      {{"set", "temp-max", "128"}, "from -55 to 127"},
      {{"set", "temp-max", "070"}, "from -55 to 127"},  // not 56
      {{"set", "temp-reg3a", "8"}, "from 0 to 7"},
      {{"set", "temp-max", "1", "50"}, "expects 1 value"},
      {{"set", "fan-min", "0", "1500"}, "is not a fan 1 or 2"},
      {{"set", "fan-min", "3", "1500"}, "is not a fan 1 or 2"},
      {{"set", "fan-min", "1", "0"}, "is not a speed"},
      {{"set", "fan-div", "1", "3"}, "is not a divisor 1, 2, 4 or 8"},
      {{"set", "dac", "256"}, "is not a value from 0 to 255"},
      {{"set", "dac", "-1"}, "is not a value from 0 to 255"},
      {{"set", "dac", "010"}, "is not a value from 0 to 255"},  // not 8
      {{"--json", "set", "dac", "1"}, "apply to monitoring only"},
      {{"serve", "--watch"}, "apply to monitoring only"},
      {{"--from", "http://x", "serve"}, "applies to monitoring only"},
      {{"set", "dac", "1", "serve"}, "expects 1 value"},
      {{"--adapter"}, "--adapter"},
      {{"--adapter", ""}, "--adapter: say which adapter"},
      {{"--config", ""}, "--config: an empty path names no configuration file"},
      {{"adapters", "--json"}, "adapters: takes no other option than --adapter"},
      {{"--chip", "0x2c", "adapters"}, "adapters: takes no other option than --adapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    Options options;
    std::string error;
    // Each case must fail as a usage error, and its message must contain the expected part.
    EXPECT_EQ(Parse(c.args, &options, &error), ParseResult::kUsageError);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Help, -h and --version all return kHelp and put their text in the same string. Each case's has
// and lacks strings confirm that each command prints its own help.
TEST(TelvmonArgs, HelpAndVersionWin) {
  Options options;
  std::string text;
  // Each command's help is its own: the words of set in set's, not in serve's or adapters'.
  struct Case {
    std::vector<const char*> args;
    const char* has;
    const char* lacks;
  };
  const Case cases[] = {
      {{"--simulate", "--help"}, "'telvmon COMMAND --help'", "temp-reg38"},
      {{"set", "--help"}, "temp-max C", "GET /metrics"},
      {{"serve", "--help"}, "GET /metrics", "fan-div"},
      {{"adapters", "--help"}, "i2cdetect -l", "fan-div"},
      {{"failsafe", "--help"}, "ExecStopPost", "'telvmon COMMAND --help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    EXPECT_EQ(Parse(c.args, &options, &text), ParseResult::kHelp);
    EXPECT_NE(text.find(c.has), std::string::npos) << text;
    EXPECT_EQ(text.find(c.lacks), std::string::npos) << text;
  }
  EXPECT_EQ(Parse({"-h"}, &options, &text), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--version"}, &options, &text), ParseResult::kHelp);
  // rfind with a starting position of 0 checks that the version text begins with "telvmon ".
  EXPECT_EQ(text.rfind("telvmon ", 0), 0u) << text;
}

// ParseInteger accepts decimal or 0x-prefixed hexadecimal, with a minus allowed only on decimal,
// and no plus, spaces or leading zero except a lone "0" or "-0". ParseDecimal needs digits on both
// sides of any point and accepts no exponent, hexadecimal, inf, nan, comma, leading zero or plus.
TEST(TelvmonNumbers, DecimalOrHexadecimalNeverOctal) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  };
  const Case cases[] = {{"0", true, 0},      {"10", true, 10},   {"0x10", true, 16},
                        {"0X2C", true, 44},  {"-55", true, -55}, {"010", false, 0},
                        {"08", false, 0},    {"0x", false, 0},   {"1e2", false, 0},
                        {"", false, 0},      {"12 ", false, 0},  {"0xg", false, 0},
                        {"-0x10", false, 0}, {"+5", false, 0},   {"-0", true, 0},
                        {"-08", false, 0},   {"00", false, 0},   {"-", false, 0}};
  for (const Case& c : cases) {
    long value = 0;
    EXPECT_EQ(ParseInteger(c.text, &value), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
  }
  double volts = 0;
  EXPECT_TRUE(ParseDecimal("13.5", &volts));
  EXPECT_DOUBLE_EQ(volts, 13.5);
  for (const char* good : {"12", "12.5", "0.5", "-10", "0"})
    EXPECT_TRUE(ParseDecimal(good, &volts)) << good;
  for (const char* bad : {"0x1p3", "inf", "nan", "1,5", "", "1e1", ".5", "12.", "012", "+12",
                          "00.5", "1.2.3", "-", "1e-3"})
    EXPECT_FALSE(ParseDecimal(bad, &volts)) << bad;
}

}  // namespace
}  // namespace telvmon
