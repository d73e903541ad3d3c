// The command line, through CLI11:
//   telvmon [OPTIONS]                       show the chips (once, or --watch)
//   telvmon [OPTIONS] set WHAT ARGS         write a limit, divisor or the DAC, and keep it
//   telvmon [OPTIONS] serve [--listen A:P]  own the chips and serve their readings over HTTP
//   telvmon adapters                        list the SMBus adapters
//   telvmon [OPTIONS] failsafe              write every [control] section's fail-safe value
#include <CLI/CLI.hpp>

#include <cmath>
#include <vector>

#include "base/numbers.h"
#include "base/version.h"
#include "cli/options.h"

namespace telvmon {
namespace {

// Each command's help says what concerns it and nothing else.
constexpr char kFooter[] =
    "Commands: set (write a setting to the chips and keep it), serve (own the chips and serve\n"
    "them over HTTP), adapters (list the I2C adapters); 'telvmon COMMAND --help' for each.\n"
    "\n"
    "Inputs are named as the kernel's adm9240 driver names them: in0 +2.5V, in1 Vccp1,\n"
    "in2 +3.3V, in3 +5V, in4 +12V, in5 Vccp2, fan1, fan2, temp1 (its max is register 0x39).\n"
    "Numbers are decimal, or hexadecimal with 0x; a leading zero is refused (070).\n"
    "\n"
    "The adapter: --adapter, else the configuration's 'adapter', else TELV_I2C_ADAPTER, else\n"
    "/dev/i2c-0; a number (3), a device path (/dev/i2c-3) or the start of the adapter's name.\n"
    "When the adapter is held by a running 'telvmon serve', readings come from that server.\n"
    "\n"
    "Exit status: 0 success (also when the reader of --watch goes away), 1 device or chip\n"
    "errors, 2 usage errors.\n";

// `set --help`: this heading, the settings table's lines (SettingHelp), then kSetFooter.
constexpr char kSetHeading[] =
    "WHAT (on every chip named by --chip or the configuration file, default all four):\n";
constexpr char kSetFooter[] =
    "Volts are plain decimals (12, 12.5); other numbers decimal or 0x hexadecimal.\n"
    "Nothing is written unless every chip can hold the whole result; afterwards each chip's\n"
    "value is read back and shown with its register byte, and saved in the configuration\n"
    "file, which every run applies after initialising the chips.\n"
    "\n"
    "Exit status: 0 success, 1 device or chip errors, a value the chip cannot hold or a\n"
    "file that cannot be saved, 2 usage errors.\n";

constexpr char kServeFooter[] =
    "Initialises the chips once, applies the configuration file and serves until SIGTERM:\n"
    "  GET /metrics  Prometheus text (OpenMetrics when asked for in Accept)\n"
    "  GET /json     the object that 'telvmon --json' prints\n"
    "SIGHUP reloads the configuration file; a file that does not parse is refused and the\n"
    "settings in force stay. The configuration's 'listen' is used unless --listen is given.\n"
    "\n"
    "Exit status: 0 after SIGTERM or Ctrl-C, 1 when the address cannot be bound or the\n"
    "adapter cannot be opened, 2 usage errors.\n";

constexpr char kAdaptersFooter[] =
    "Lists the I2C adapters as 'i2cdetect -l' does (number, smbus or i2c, name) with the\n"
    "node's access, and marks the one in use with '*'; --adapter (before 'adapters') shows\n"
    "what a choice resolves to.\n"
    "\n"
    "Exit status: 0, or 1 when the adapter choice names no adapter.\n";

// The chip address of --chip: 0x2c to 0x2f.
std::string CheckChip(const std::string& text) {
  long addr = 0;
  if (ParseInteger(text, &addr) && addr >= kFirstChip && addr <= kLastChip) return {};
  return "'" + text + "' is not a chip address 0x2c to 0x2f";
}

bool ParseSilence(const std::string& text, Silence* silence) {
  const size_t colon = text.find(':');
  long addr = 0;
  double seconds = 0;
  if (colon == std::string::npos || !ParseInteger(text.substr(0, colon), &addr) ||
      addr < kFirstChip || addr > kLastChip || !ParseDecimal(text.substr(colon + 1), &seconds) ||
      seconds < 0 || seconds > 86400)
    return false;
  silence->addr = static_cast<uint8_t>(addr);
  silence->after_ms = static_cast<uint32_t>(std::lround(seconds * 1000));
  return true;
}

}  // namespace

ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* text) {
  Options parsed;
  std::vector<std::string> chips;
  std::string watch_text;
  std::string silence_text;
  std::string count_text;
  std::vector<std::string> set_words;

  CLI::App app{"Shows and sets the LM81 hardware monitors at SMBus addresses 0x2c to 0x2f.",
               "telvmon"};
  app.set_version_flag("--version", std::string("telvmon ") + kVersion);
  app.footer(kFooter);
  app.require_subcommand(0, 1);
  app.add_flag("--simulate", parsed.simulate, "use four built-in simulated chips");
  auto* silence = app.add_option("--simulate-silence", silence_text,
                                 "with --simulate: chip ADDR stops answering after SECONDS")
                      ->type_name("ADDR:SECONDS");
  auto* still = app.add_flag("--simulate-still", parsed.simulation.still,
                             "with --simulate: readings hold still (nominal voltages, 40 to 43 C, "
                             "3013 RPM)");
  app.add_option("--chip", chips, "only this chip (0x2c to 0x2f); repeatable")
      ->allow_extra_args(false)
      ->type_name("ADDR")
      ->check(CheckChip);
  auto* adapter = app.add_option("--adapter", parsed.adapter,
                                 "the SMBus adapter for this run: a number (3), a node "
                                 "(/dev/i2c-3) or the start of its name (\"SMBus I801\")")
                      ->type_name("A");
  app.add_option("--config", parsed.config_path,
                 "configuration file (default " + std::string(kDefaultConfigText) + ")")
      ->type_name("PATH")
      ->check([](const std::string& path) {
        return path.empty() ? std::string("an empty path names no configuration file") : "";
      });
  auto* from = app.add_option("--from", parsed.from_url,
                              "read from a running 'telvmon serve' at URL (http://host:9781)")
                   ->type_name("URL");
  auto* once = app.add_flag("--once", parsed.once, "show one reading and exit (the default)");
  auto* watch = app.add_option("--watch", watch_text,
                               "show readings every SECONDS (default 2) until interrupted")
                    ->expected(0, 1)
                    ->type_name("[SECONDS]")
                    ->excludes(once);
  auto* count = app.add_option("--count", count_text, "with --watch: stop after N readings")
                    ->type_name("N")
                    ->needs(watch);
  auto* json = app.add_flag("--json", parsed.json, "one JSON object per reading, one per line");
  auto* raw = app.add_flag("--raw", parsed.raw, "show the register bytes too");

  CLI::App* set = app.add_subcommand("set", "write a setting to the chips and save it");
  set->fallthrough();
  set->footer(kSetHeading + SettingHelp() + kSetFooter);
  set->add_option("WHAT", set_words, SettingUsage())->required();
  CLI::App* serve = app.add_subcommand("serve", "own the chips and serve their readings over HTTP");
  serve->fallthrough();
  serve->footer(kServeFooter);
  serve->add_option("--listen", parsed.listen, "address and port (default 127.0.0.1:9781)")
      ->type_name("ADDR:PORT");
  CLI::App* failsafe = app.add_subcommand(
      "failsafe", "write the fail-safe value of every [control] section's DAC and exit");
  failsafe->fallthrough();
  CLI::App* adapters = app.add_subcommand(
      "adapters", "list the I2C adapters (number, type, name, node) and the one in use");
  adapters->fallthrough();
  adapters->footer(kAdaptersFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 gives the help of the command asked about (`telvmon serve --help`), with its footer.
    *text = app.help();
    return ParseResult::kHelp;
  } catch (const CLI::CallForVersion& e) {
    *text = std::string(e.what()) + "\n";
    return ParseResult::kHelp;
  } catch (const CLI::ParseError& e) {
    *text = e.what();
    return ParseResult::kUsageError;
  }

  const bool adapter_text_ok = adapter->count() == 0 || !parsed.adapter.empty();
  if (adapter_text_ok && !AdapterChoice(parsed.adapter, &parsed.adapter)) {
    *text = "--adapter: '" + parsed.adapter +
            "' is not an adapter number 0 to 255 (decimal, or hexadecimal with 0x)";
    return ParseResult::kUsageError;
  }
  if (count->count() > 0) {
    long frames = 0;
    if (!ParseInteger(count_text, &frames) || frames < 1 || frames > 1000000) {
      *text = "--count: '" + count_text + "' is not a number of readings from 1 to 1000000";
      return ParseResult::kUsageError;
    }
    parsed.count = static_cast<uint32_t>(frames);
  }
  if (from->count() > 0 && parsed.from_url.empty()) {
    *text = "--from: say which server (http://host:9781)";
    return ParseResult::kUsageError;
  }
  if (from->count() > 0 && parsed.simulate) {
    *text = "--from reads a server's chips; --simulate uses simulated ones: give one of them";
    return ParseResult::kUsageError;
  }
  long port = 0;
  if (serve->parsed() && !ListenPort(parsed.listen, &port)) {
    *text = "serve --listen: '" + parsed.listen +
            "' is not ADDRESS:PORT with a port from 0 to 65535 (such as 127.0.0.1:9781)";
    return ParseResult::kUsageError;
  }
  if (watch->count() > 0) {
    parsed.watch = true;
    double seconds = 2;
    if (!watch_text.empty() &&
        (!ParseDecimal(watch_text, &seconds) || seconds < 0.1 || seconds > 3600)) {
      *text = "--watch: '" + watch_text + "' is not a number of seconds from 0.1 to 3600";
      return ParseResult::kUsageError;
    }
    parsed.interval_ms = static_cast<uint32_t>(std::lround(seconds * 1000));
  }
  if (still->count() > 0 && !parsed.simulate) {
    *text = "--simulate-still: give --simulate too";
    return ParseResult::kUsageError;
  }
  if (silence->count() > 0 &&
      (!parsed.simulate || !ParseSilence(silence_text, &parsed.simulation.silence))) {
    *text = "--simulate-silence: give --simulate and a chip and seconds, such as 0x2d:20";
    return ParseResult::kUsageError;
  }
  for (const std::string& chip : chips) {
    long addr = 0;
    ParseInteger(chip, &addr);
    bool seen = false;
    for (int c = 0; c < parsed.chip_count; ++c) seen = seen || parsed.chips[c] == addr;
    if (!seen) parsed.chips[parsed.chip_count++] = static_cast<uint8_t>(addr);
  }
  const bool monitoring =
      once->count() + watch->count() + count->count() + json->count() + raw->count() > 0;
  if (adapters->parsed() && (monitoring || parsed.simulate || parsed.chip_count != 0 ||
                             !parsed.from_url.empty() || !parsed.config_path.empty())) {
    *text = "adapters: takes no other option than --adapter";
    return ParseResult::kUsageError;
  }
  if (!adapter_text_ok) {
    *text = "--adapter: say which adapter (a number, /dev/i2c-N or the start of its name)";
    return ParseResult::kUsageError;
  }
  if (failsafe->parsed() && (monitoring || !parsed.from_url.empty())) {
    *text = "failsafe: takes no monitoring option and no --from";
    return ParseResult::kUsageError;
  }
  if (set->parsed() || serve->parsed() || adapters->parsed()) {
    if (monitoring) {
      *text = std::string(set->parsed()     ? "set"
                          : serve->parsed() ? "serve"
                                            : "adapters") +
              ": --once, --watch, --count, --json and --raw apply to monitoring only";
      return ParseResult::kUsageError;
    }
    if (!parsed.from_url.empty()) {
      *text = "--from reads from a server; it applies to monitoring only";
      return ParseResult::kUsageError;
    }
  }
  if (set->parsed()) {
    parsed.command = Command::kSet;
    if (!ParseSetWords(set_words.data(), static_cast<int>(set_words.size()), &parsed.set_request,
                       text))
      return ParseResult::kUsageError;
  } else if (serve->parsed()) {
    parsed.command = Command::kServe;
  } else if (adapters->parsed()) {
    parsed.command = Command::kAdapters;
  } else if (failsafe->parsed()) {
    parsed.command = Command::kFailsafe;
  }
  *options = parsed;
  return ParseResult::kOk;
}

}  // namespace telvmon
