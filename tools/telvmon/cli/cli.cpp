// The command line, through CLI11:
//   telvmon [OPTIONS]                       show the chips (once, or --watch)
//   telvmon [OPTIONS] set WHAT ARGS         write a limit, divisor or the DAC, and keep it
//   telvmon [OPTIONS] serve [--listen A:P]  own the chips and serve their readings over HTTP
//   telvmon adapters                        list the SMBus adapters
//   telvmon [OPTIONS] failsafe              write every [control] section's fail-safe value
//   telvmon [OPTIONS] service ACTION        telvmon as a Windows service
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

constexpr char kServiceFooter[] =
    "Windows: 'install' registers the service 'telvmon' (automatic start) that runs 'serve'\n"
    "with the --config, --simulate, --adapter and --chip given before 'service'; on failure the\n"
    "manager restarts it after 5 s, and after the second restart runs 'telvmon failsafe'.\n"
    "'uninstall' stops and removes it; 'start' and 'stop' wait until it runs or has stopped.\n"
    "'reload' (or 'sc control telvmon paramchange') reloads its configuration file as SIGHUP\n"
    "does on Linux.\n"
    "Its lines go to %ProgramData%\\telv\\telvmon.log. 'run' is what the manager starts.\n"
    "\n"
    "Exit status: 0 done, 1 when the service manager refuses, 2 usage errors.\n";

constexpr char kFailsafeFooter[] =
    "Writes the fail-safe value of the DAC of every [control.0xNN] section of the\n"
    "configuration file and exits, for whatever way 'telvmon serve' ended: a service manager's\n"
    "stop hook (systemd's ExecStopPost) or a Windows service's recovery action. Waits a while\n"
    "for an adapter that a server still holds. Each DAC written is a line on stdout, each\n"
    "failure a line on stderr.\n"
    "\n"
    "Exit status: 0 every DAC written (or no [control] section), 1 a DAC not written or a\n"
    "configuration file with an error, 2 usage errors.\n";

constexpr char kAdaptersFooter[] =
    "Lists the I2C adapters as 'i2cdetect -l' does (number, smbus or i2c, name) with the\n"
    "node's access, and marks the one in use with '*'; --adapter (before 'adapters') shows\n"
    "what a choice resolves to.\n"
    "\n"
    "Exit status: 0, or 1 when the adapter choice names no adapter.\n";

// The limits of --count and --watch, and --watch's interval when it is given without one.
constexpr long kMaxCount = 1000000;
// Bare --watch uses 2 s; a given interval must lie between 0.1 and 3600 s and is turned into whole
// milliseconds in CheckValues.
constexpr double kDefaultWatchSeconds = 2;
constexpr double kMinWatchSeconds = 0.1;
constexpr double kMaxWatchSeconds = 3600;
// The longest silence of --simulate-silence: a day.
constexpr double kMaxSilenceSeconds = 86400;

// The chip address of --chip: 0x2c to 0x2f.
std::string CheckChip(const std::string& text) {
  long addr = 0;
  // CLI11 takes an empty string from a check as a pass and any other text as the error message;
  // 0x2c and 44 both pass, while 0x2b and 0x30 do not.
  if (ParseInteger(text, &addr) && addr >= kFirstChip && addr <= kLastChip) return {};
  return "'" + text + "' is not a chip address 0x2c to 0x2f";
}

bool ParseSilence(const std::string& text, Silence* silence) {
  // Only the first colon splits the text: "0x2d:20" gives chip 0x2d and 20000 ms, "0x2d:1.5" gives
  // 1500 ms; no colon, a chip outside 0x2c to 0x2f or seconds outside 0 to 86400 fail.
  const size_t colon = text.find(':');
  long addr = 0;
  double seconds = 0;
  if (colon == std::string::npos || !ParseInteger(text.substr(0, colon), &addr) ||
      addr < kFirstChip || addr > kLastChip || !ParseDecimal(text.substr(colon + 1), &seconds) ||
      seconds < 0 || seconds > kMaxSilenceSeconds)
    return false;
  silence->addr = static_cast<uint8_t>(addr);
  // Rounded to the nearest millisecond; the one-day bound keeps the value well inside uint32_t.
  silence->after_ms = static_cast<uint32_t>(std::lround(seconds * 1000));
  return true;
}

// What CLI11 fills in, before the checks: the options, the texts that need converting, and the
// options and commands whose presence the checks ask about.
struct Parsed {
  // Copied to the caller only when every check passes.
  Options options;
  std::vector<std::string> chips;
  std::string watch_text;
  std::string silence_text;
  std::string count_text;
  std::vector<std::string> set_words;
  // Kept so the checks can ask count() whether an option was given at all, which an empty value
  // alone cannot tell (bare --watch, --adapter "").
  CLI::Option* silence = nullptr;
  CLI::Option* still = nullptr;
  CLI::Option* adapter = nullptr;
  CLI::Option* from = nullptr;
  CLI::Option* once = nullptr;
  CLI::Option* watch = nullptr;
  CLI::Option* count = nullptr;
  CLI::Option* json = nullptr;
  CLI::Option* raw = nullptr;
  // parsed() on these tells which command was given.
  CLI::App* set = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* failsafe = nullptr;
  CLI::App* adapters = nullptr;
  CLI::App* service = nullptr;
  std::string service_word;

  // --adapter, when given, names something (an empty one is refused after the other checks).
  bool AdapterTextOk() const { return adapter->count() == 0 || !options.adapter.empty(); }
  // An option of the monitoring run was given.
  bool Monitoring() const {
    // Sums the counts of the five monitoring options, so any one of them, given once or more,
    // makes this true.
    return once->count() + watch->count() + count->count() + json->count() + raw->count() > 0;
  }
};

// The options before any command: the simulation, the chips, the adapter, the configuration
// file, --from and the monitoring run's.
void AddOptions(CLI::App* app, Parsed* p) {
  // Flags and plain options write straight into Options; values that need converting, or checking
  // together with others, go to Parsed's text fields first.
  Options& o = p->options;
  app->add_flag("--simulate", o.simulate, "use four built-in simulated chips");
  p->silence = app->add_option("--simulate-silence", p->silence_text,
                               "with --simulate: chip ADDR stops answering after SECONDS")
                   ->type_name("ADDR:SECONDS");
  p->still = app->add_flag("--simulate-still", o.simulation.still,
                           "with --simulate: readings hold still (nominal voltages, 40 to 43 C, "
                           "3013 RPM)");
  // allow_extra_args(false) makes each --chip take one address, so a following word is not
  // swallowed; repeat the option to name more chips.
  app->add_option("--chip", p->chips, "only this chip (0x2c to 0x2f); repeatable")
      ->allow_extra_args(false)
      ->type_name("ADDR")
      ->check(CheckChip);
  p->adapter = app->add_option("--adapter", o.adapter,
                               "the SMBus adapter for this run: a number (3), a node "
                               "(/dev/i2c-3) or the start of its name (\"SMBus I801\")")
                   ->type_name("A");
  app->add_option("--config", o.config_path,
                  "configuration file (default " + std::string(kDefaultConfigText) + ")")
      ->type_name("PATH")
      ->check([](const std::string& path) {
        // An explicit empty path is refused; leaving --config out keeps config_path empty, which
        // CheckCombinations reads as not given.
        return path.empty() ? std::string("an empty path names no configuration file") : "";
      });
  p->from = app->add_option("--from", o.from_url,
                            "read from a running 'telvmon serve' at URL (http://host:9781)")
                ->type_name("URL");
  p->once = app->add_flag("--once", o.once, "show one reading and exit (the default)");
  // expected(0, 1) lets --watch stand alone with watch_text empty, so CheckValues uses 2 s;
  // excludes makes --once together with --watch a CLI11 error.
  p->watch = app->add_option("--watch", p->watch_text,
                             "show readings every SECONDS (default 2) until interrupted")
                 ->expected(0, 1)
                 ->type_name("[SECONDS]")
                 ->excludes(p->once);
  // needs makes --count without --watch a CLI11 parse error before CheckValues looks at its text.
  p->count = app->add_option("--count", p->count_text, "with --watch: stop after N readings")
                 ->type_name("N")
                 ->needs(p->watch);
  p->json = app->add_flag("--json", o.json, "one JSON object per reading, one per line");
  p->raw = app->add_flag("--raw", o.raw, "show the register bytes too");
}

// The commands: set, serve, failsafe and adapters, each with its help.
void AddCommands(CLI::App* app, Parsed* p) {
  // fallthrough lets the top-level options also follow the command word, as in "serve --chip
  // 0x2d", by passing what the command does not know back to the main app.
  p->set = app->add_subcommand("set", "write a setting to the chips and save it");
  p->set->fallthrough();
  p->set->footer(kSetHeading + SettingHelp() + kSetFooter);
  // required() makes set without words a parse error; the words stay text until ChooseCommand
  // hands them to ParseSetWords.
  p->set->add_option("WHAT", p->set_words, SettingUsage())->required();
  p->serve = app->add_subcommand("serve", "own the chips and serve their readings over HTTP");
  p->serve->fallthrough();
  p->serve->footer(kServeFooter);
  // Stored as text and checked by ListenPort in CheckValues, and only when serve was given.
  p->serve->add_option("--listen", p->options.listen, "address and port (default 127.0.0.1:9781)")
      ->type_name("ADDR:PORT");
  p->failsafe = app->add_subcommand(
      "failsafe", "write the fail-safe value of every [control] section's DAC and exit");
  p->failsafe->fallthrough();
  p->failsafe->footer(kFailsafeFooter);
  p->adapters = app->add_subcommand(
      "adapters", "list the I2C adapters (number, type, name, node) and the one in use");
  p->adapters->fallthrough();
  p->adapters->footer(kAdaptersFooter);
  p->service = app->add_subcommand("service", "install, remove, start or stop the Windows service");
  p->service->fallthrough();
  p->service->footer(kServiceFooter);
  // IsMember limits ACTION to these six words, run included, so the table in ChooseCommand always
  // finds a match.
  p->service->add_option("ACTION", p->service_word, "install, uninstall, start, stop or reload")
      ->required()
      ->check(CLI::IsMember({"install", "uninstall", "start", "stop", "reload", "run"}));
}

// The values CLI11 leaves as text, converted and checked: --adapter, --count, --from, --listen,
// --watch.
bool CheckValues(Parsed* p, std::string* text) {
  Options& o = p->options;
  // AdapterChoice resolves the text in place into o.adapter; an empty --adapter makes
  // AdapterTextOk false, so it is skipped here and reported by CheckCombinations.
  if (p->AdapterTextOk() && !AdapterChoice(o.adapter, &o.adapter)) {
    *text = "--adapter: '" + o.adapter +
            "' is not an adapter number 0 to 255 (decimal, or hexadecimal with 0x)";
    return false;
  }
  if (p->count->count() > 0) {
    long frames = 0;
    // Accepts 1 to 1000000, so --count 5 gives count 5; 0, a negative number or text that is not a
    // number fails.
    if (!ParseInteger(p->count_text, &frames) || frames < 1 || frames > kMaxCount) {
      *text = "--count: '" + p->count_text + "' is not a number of readings from 1 to 1000000";
      return false;
    }
    o.count = static_cast<uint32_t>(frames);
  }
  // --from given with an empty URL is refused; without --from, from_url stays empty and means no
  // server.
  if (p->from->count() > 0 && o.from_url.empty()) {
    *text = "--from: say which server (http://host:9781)";
    return false;
  }
  if (p->from->count() > 0 && o.simulate) {
    *text = "--from reads a server's chips; --simulate uses simulated ones: give one of them";
    return false;
  }
  long port = 0;
  // Checked only for serve, the one command that listens.
  if (p->serve->parsed() && !ListenPort(o.listen, &port)) {
    *text = "serve --listen: '" + o.listen +
            "' is not ADDRESS:PORT with a port from 0 to 65535 (such as 127.0.0.1:9781)";
    return false;
  }
  if (p->watch->count() > 0) {
    o.watch = true;
    double seconds = kDefaultWatchSeconds;
    // Bare --watch keeps 2 s; "0.25" gives 250 ms, and "0.05" is refused as below 0.1.
    if (!p->watch_text.empty() && (!ParseDecimal(p->watch_text, &seconds) ||
                                   seconds < kMinWatchSeconds || seconds > kMaxWatchSeconds)) {
      *text = "--watch: '" + p->watch_text + "' is not a number of seconds from 0.1 to 3600";
      return false;
    }
    o.interval_ms = static_cast<uint32_t>(std::lround(seconds * 1000));
  }
  return true;
}

// --simulate-still and --simulate-silence need --simulate.
bool CheckSimulation(Parsed* p, std::string* text) {
  Options& o = p->options;
  // The still and silence options only shape the simulation, so without --simulate they are
  // refused rather than ignored.
  if (p->still->count() > 0 && !o.simulate) {
    *text = "--simulate-still: give --simulate too";
    return false;
  }
  // ParseSilence runs only when --simulate was given, because || stops at !o.simulate; both cases
  // share one message.
  if (p->silence->count() > 0 &&
      (!o.simulate || !ParseSilence(p->silence_text, &o.simulation.silence))) {
    *text = "--simulate-silence: give --simulate and a chip and seconds, such as 0x2d:20";
    return false;
  }
  return true;
}

// The chips of --chip, each once, in the order given.
void CollectChips(Parsed* p) {
  Options& o = p->options;
  // Each text has already passed CheckChip, so ParseInteger succeeds here and its result is not
  // tested.
  for (const std::string& chip : p->chips) {
    long addr = 0;
    ParseInteger(chip, &addr);
    bool seen = false;
    // Duplicates are dropped by value: --chip 0x2c --chip 44 leaves one entry, 0x2c, and at most
    // four distinct addresses can pass CheckChip.
    for (int c = 0; c < o.chip_count; ++c) seen = seen || o.chips[c] == addr;
    if (!seen) o.chips[o.chip_count++] = static_cast<uint8_t>(addr);
  }
}

// The options that a command does not take.
bool CheckCombinations(const Parsed& p, std::string* text) {
  const Options& o = p.options;
  const bool monitoring = p.Monitoring();
  // adapters refuses every other option, --config and --chip included, before the general rules
  // below are applied.
  if (p.adapters->parsed() && (monitoring || o.simulate || o.chip_count != 0 ||
                               !o.from_url.empty() || !o.config_path.empty())) {
    *text = "adapters: takes no other option than --adapter";
    return false;
  }
  // The empty --adapter refusal comes after the adapters check, so adapters given with other
  // options reports that case first.
  if (!p.AdapterTextOk()) {
    *text = "--adapter: say which adapter (a number, /dev/i2c-N or the start of its name)";
    return false;
  }
  if (p.failsafe->parsed() && (monitoring || !o.from_url.empty())) {
    *text = "failsafe: takes no monitoring option and no --from";
    return false;
  }
  if (p.service->parsed() && (monitoring || !o.from_url.empty())) {
    *text = "service: takes no monitoring option and no --from";
    return false;
  }
  // Plain monitoring, failsafe and service end here; only set, serve and adapters go on to the
  // checks against monitoring options and --from.
  if (!p.set->parsed() && !p.serve->parsed() && !p.adapters->parsed()) return true;
  if (monitoring) {
    *text = std::string(p.set->parsed()     ? "set"
                        : p.serve->parsed() ? "serve"
                                            : "adapters") +
            ": --once, --watch, --count, --json and --raw apply to monitoring only";
    return false;
  }
  // Reached only with set or serve, since adapters with --from was already refused above.
  if (!o.from_url.empty()) {
    *text = "--from reads from a server; it applies to monitoring only";
    return false;
  }
  return true;
}

// The command given, with the words of `set` parsed.
bool ChooseCommand(Parsed* p, std::string* text) {
  Options& o = p->options;
  // With set, the outcome is ParseSetWords' result, which fills set_request or writes its message
  // into text.
  if (p->set->parsed()) {
    o.command = Command::kSet;
    return ParseSetWords(p->set_words.data(), static_cast<int>(p->set_words.size()), &o.set_request,
                         text);
  }
  // At most one command is parsed, so the order of these assignments does not matter; with none,
  // the command keeps the value Options started with.
  if (p->serve->parsed()) o.command = Command::kServe;
  if (p->adapters->parsed()) o.command = Command::kAdapters;
  if (p->failsafe->parsed()) o.command = Command::kFailsafe;
  if (p->service->parsed()) {
    struct Word {
      const char* word;
      ServiceAction action;
    };
    // The table matches the six words IsMember accepts in AddCommands; a word added there needs an
    // entry here too, or service_action keeps its previous value.
    constexpr Word kActions[] = {
        {"install", ServiceAction::kInstall}, {"uninstall", ServiceAction::kUninstall},
        {"start", ServiceAction::kStart},     {"stop", ServiceAction::kStop},
        {"reload", ServiceAction::kReload},   {"run", ServiceAction::kRun}};
    o.command = Command::kService;
    for (const Word& w : kActions)
      if (p->service_word == w.word) o.service_action = w.action;
  }
  return true;
}

}  // namespace

ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* text) {
  Parsed parsed;
  CLI::App app{"Shows and sets the LM81 hardware monitors at SMBus addresses 0x2c to 0x2f.",
               "telvmon"};
  app.set_version_flag("--version", std::string("telvmon ") + kVersion);
  app.footer(kFooter);
  // Allows no command or one command per run.
  app.require_subcommand(0, 1);
  AddOptions(&app, &parsed);
  AddCommands(&app, &parsed);
  try {
    // CLI11 signals help, version and bad input by exceptions; each one is caught and turned into
    // a ParseResult with text to print.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 gives the help of the command asked about (`telvmon serve --help`), with its footer.
    *text = app.help();
    return ParseResult::kHelp;
  } catch (const CLI::CallForVersion& e) {
    *text = std::string(e.what()) + "\n";
    // --version is reported as kHelp too, because both produce text to print instead of options.
    return ParseResult::kHelp;
  } catch (const CLI::ParseError& e) {
    *text = e.what();
    return ParseResult::kUsageError;
  }
  // Values are converted before CollectChips and the combination checks, since those checks read
  // chip_count and the converted options.
  if (!CheckValues(&parsed, text) || !CheckSimulation(&parsed, text))
    return ParseResult::kUsageError;
  CollectChips(&parsed);
  if (!CheckCombinations(parsed, text) || !ChooseCommand(&parsed, text))
    return ParseResult::kUsageError;
  *options = parsed.options;
  return ParseResult::kOk;
}

}  // namespace telvmon
