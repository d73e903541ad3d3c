// The command line:
//   telvmon [--simulate] [--chip ADDR]... [--once | --watch [SECONDS] [--count N]] [--json] [--raw]
//   telvmon [--simulate] [--chip ADDR]... set WHAT ARGS...
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "options.h"
#include "units.h"

namespace telvmon {

// The help text. Its words and ranges are the ones ParseArgs and ParseSet below check, so a change
// on either side needs the other; ParseArgs only answers kHelp for -h or --help and leaves the
// printing to its caller.
const char kUsage[] =
    "usage: telvmon [--adapter A] [--simulate] [--chip ADDR]... [--once | --watch [SECONDS]\n"
    "               [--count N]] [--json] [--raw]\n"
    "       telvmon [--adapter A] [--simulate] [--chip ADDR]... set WHAT ARGS\n"
    "       telvmon [--adapter A] adapters\n"
    "\n"
    "Shows the LM81 hardware monitors at SMBus addresses 0x2c to 0x2f on an I2C adapter:\n"
    "/dev/i2c-0, or the one TELV_I2C_ADAPTER or --adapter chooses.\n"
    "  --adapter A       the adapter for this run: a number (3), a node (/dev/i2c-3) or the\n"
    "                    start of its name as `telvmon adapters` lists it (\"SMBus I801\")\n"
    "  adapters          list the I2C adapters (number, type, name, node) and the one in use\n"
    "  --simulate        use four built-in simulated chips instead of the adapter\n"
    "  --chip ADDR       only this chip (0x2c to 0x2f); repeatable; default all four\n"
    "  --once            show one reading and exit (the default)\n"
    "  --watch [SECONDS] show readings every SECONDS (default 2) until interrupted\n"
    "  --count N         with --watch: stop after N readings\n"
    "  --json            one JSON object per chip and reading, one per line\n"
    "  --raw             show the register bytes too\n"
    "\n"
    "set WHAT (on every chip named by --chip, default all four):\n"
    "  in-min CH VOLTS   low limit of voltage input CH (0 to 5)\n"
    "  in-max CH VOLTS   high limit of voltage input CH\n"
    "  temp-limit SEL V  temperature limit SEL: 0 or 1 in degrees C (-55 to 127), 2: 0 to 7\n"
    "  fan-min FAN RPM   lowest speed of fan FAN (0 or 1), at the fan's divisor\n"
    "  fan-div FAN DIV   divisor of fan FAN: 1, 2, 4 or 8\n"
    "  dac VALUE         DAC output register, 0 to 255\n"
    "\n"
    "Exit status: 0 success, 1 device or chip errors, 2 usage errors.\n";

namespace {

// Whole numbers: decimal, or hexadecimal with 0x.
bool ParseInteger(const char* text, long* value) {
  // An empty text is refused here because strtol would read it as 0 with `end` on the terminator,
  // which the check below would take for success.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets strtol choose by prefix: 0x for hexadecimal, a leading 0 for octal, else decimal;
  // leading spaces and a sign are accepted too.
  const long parsed = std::strtol(text, &end, 0);
  // errno was cleared first because strtol only sets it, to ERANGE, for a value beyond long;
  // `*end` catches trailing text, so "3x" is refused.
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// Takes any text strtod reads whole, exponents included ("1e2"); isfinite then refuses "inf" and
// "nan", which strtod accepts without setting errno.
bool ParseNumber(const char* text, double* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// One formatted message line.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Appendf formats into a 256-byte buffer, so a message longer than 255 characters, such as one
  // quoting a very long argument, is cut short.
  std::string text;
  Appendf(&text, format, args...);
  return text;
}

// The arguments of `set`, from argv[first] on.
bool ParseSet(int argc, const char* const* argv, int first, SetRequest* request,
              std::string* error) {
  using What = SetRequest::What;
  // One setting word, the value it maps to and how many arguments follow it: 2 means an index and
  // a value, 1 a value alone.
  struct SetWord {
    const char* word;
    What what;
    int args;
  };
  static constexpr SetWord kWords[] = {
      {"in-min", What::kVoltMin, 2},   {"in-max", What::kVoltMax, 2},
      {"temp-limit", What::kTempLimit, 2}, {"fan-min", What::kFanMin, 2},
      {"fan-div", What::kFanDivisor, 2}, {"dac", What::kDac, 1},
  };
  if (first >= argc) {
    *error = "set: say what to set (in-min, in-max, temp-limit, fan-min, fan-div or dac)";
    return false;
  }
  const SetWord* word = nullptr;
  for (const SetWord& w : kWords)
    if (std::strcmp(argv[first], w.word) == 0) word = &w;
  if (word == nullptr) {
    *error = Format("set: unknown setting '%s' (in-min, in-max, temp-limit, fan-min, fan-div, dac)",
                    argv[first]);
    return false;
  }
  // The count after the word must match exactly, so extras are refused too: for "set dac 10" with
  // the word at argv[first], argc is first + 2 and the count is 1.
  if (argc - first - 1 != word->args) {
    *error = Format("set %s: expects %d value%s", word->word, word->args, word->args == 1 ? "" : "s");
    return false;
  }
  request->what = word->what;
  // Because the count is exact, the value is always the last argument, with or without an index
  // before it.
  const char* value_text = argv[argc - 1];
  request->shown = value_text;
  long index = 0;
  if (word->args == 2) {
    // The number of valid indexes: 3 temperature limit selectors, kVoltageChannels inputs for
    // in-min and in-max, kFans fans for fan-min and fan-div.
    const long count = word->what == What::kTempLimit ? 3
                       : (word->what == What::kVoltMin || word->what == What::kVoltMax)
                           ? kVoltageChannels
                           : kFans;
    // For "set temp-limit 3 50" count is 3, so index 3 is refused and the message asks for a limit
    // selector 0 to 2.
    if (!ParseInteger(argv[first + 1], &index) || index < 0 || index >= count) {
      *error = Format("set %s: '%s' is not a %s 0 to %ld", word->word, argv[first + 1],
                      count == 3 ? "limit selector" : count == kFans ? "fan" : "voltage input",
                      count - 1);
      return false;
    }
    request->index = static_cast<uint8_t>(index);
  }
  switch (word->what) {
    case What::kVoltMin:
    case What::kVoltMax: {
      double volts = 0;
      // RawFromVolts does the conversion with its own range check; either failure gives this
      // message, whose upper bound is MaxVolts of this channel.
      if (!ParseNumber(value_text, &volts) ||
          !RawFromVolts(static_cast<int>(index), volts, &request->raw)) {
        *error = Format("set %s: '%s' is not a voltage from 0 to %.2f V for in%ld", word->word,
                        value_text, MaxVolts(static_cast<int>(index)), index);
        return false;
      }
      return true;
    }
    case What::kTempLimit: {
      long value = 0;
      const long low = index == 2 ? 0 : -55;
      const long high = index == 2 ? 7 : 127;
      if (!ParseInteger(value_text, &value) || value < low || value > high) {
        *error = Format("set temp-limit %ld: '%s' is not %s from %ld to %ld", index, value_text,
                        index == 2 ? "a value" : "a temperature in degrees C", low, high);
        return false;
      }
      // Conversion to unsigned is modulo 256, so a negative temperature is kept in two's
      // complement: -55 becomes 201.
      request->raw = static_cast<uint8_t>(value);
      return true;
    }
    case What::kFanMin: {
      long rpm = 0;
      // The bounds are MinRpm(3) and MaxRpm(0); the speed is stored as rpm, not as a raw byte, so
      // no conversion to a register value happens here.
      if (!ParseInteger(value_text, &rpm) || rpm < static_cast<long>(MinRpm(3)) ||
          rpm > static_cast<long>(MaxRpm(0))) {
        *error = Format("set fan-min: '%s' is not a speed from %u to %u RPM", value_text,
                        MinRpm(3), MaxRpm(0));
        return false;
      }
      request->rpm = static_cast<uint32_t>(rpm);
      return true;
    }
    case What::kFanDivisor: {
      long divisor = 0;
      // `divisor < 1` is tested before the cast, so a negative value cannot wrap into a large
      // unsigned one; DivisorCode refuses the rest and writes the register code into raw.
      if (!ParseInteger(value_text, &divisor) || divisor < 1 ||
          !DivisorCode(static_cast<uint32_t>(divisor), &request->raw)) {
        *error = Format("set fan-div: '%s' is not a divisor 1, 2, 4 or 8", value_text);
        return false;
      }
      return true;
    }
    case What::kDac: {
      long value = 0;
      if (!ParseInteger(value_text, &value) || value < 0 || value > 255) {
        *error = Format("set dac: '%s' is not a value from 0 to 255", value_text);
        return false;
      }
      request->raw = static_cast<uint8_t>(value);
      return true;
    }
  }
  // Every enumerator returns above; this is reached only for a `what` outside them.
  return false;
}

}  // namespace

// Reads argv left to right into a local Options, then checks the combinations; `*options` is
// written only on kOk, so on kHelp or an error the caller's Options stay as they were.
ParseResult ParseArgs(int argc, const char* const* argv, Options* options, std::string* error) {
  struct Flag {
    const char* name;
    // A pointer to a bool member, so each table row sets its own field of `parsed`.
    bool Options::*field;
  };
  static constexpr Flag kFlags[] = {
      {"--simulate", &Options::simulate},
      {"--json", &Options::json},
      {"--raw", &Options::raw},
      {"--once", &Options::once},
  };
  Options parsed;
  bool count_given = false;
  int i = 1;
  for (; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    // The argument after this one, or null at the end; options that take a value consume it with
    // ++i.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Help is checked in turn with the rest, so "-h --bogus" gives help but "--bogus -h" gives the
    // unknown-argument error.
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return ParseResult::kHelp;
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (std::strcmp(arg, f.name) == 0) flag = &f;
    if (flag != nullptr) {
      parsed.*(flag->field) = true;
      continue;
    }
    // `set` ends option parsing, leaving `i` on the word: every later argument belongs to the
    // setting, so options must come before it.
    if (std::strcmp(arg, "set") == 0) {
      parsed.set = true;
      break;
    }
    if (std::strcmp(arg, "adapters") == 0) {
      parsed.adapters = true;
      continue;
    }
    if (std::strcmp(arg, "--adapter") == 0) {
      if (next == nullptr || *next == '\0') {
        *error = "--adapter: say which adapter (a number, /dev/i2c-N or the start of its name)";
        return ParseResult::kUsageError;
      }
      parsed.adapter = next;
      ++i;
      continue;
    }
    if (std::strcmp(arg, "--watch") == 0) {
      parsed.watch = true;
      double seconds = 0;
      // The seconds are optional: the next argument is taken as them only when it does not start
      // with '-' and is not "set", so "--watch --json" and "--watch set ..." keep the default
      // interval.
      if (next != nullptr && next[0] != '-' && std::strcmp(next, "set") != 0) {
        if (!ParseNumber(next, &seconds) || seconds < 0.1 || seconds > 3600) {
          *error = Format("--watch: '%s' is not a number of seconds from 0.1 to 3600", next);
          return ParseResult::kUsageError;
        }
        // Rounded to whole milliseconds: 0.1 becomes 100 and 2.5 becomes 2500.
        parsed.interval_ms = static_cast<uint32_t>(std::lround(seconds * 1000));
        ++i;
      }
      continue;
    }
    if (std::strcmp(arg, "--count") == 0) {
      long count = 0;
      // ParseInteger refuses a null `next`, so a missing value falls into this message with empty
      // quotes.
      if (!ParseInteger(next, &count) || count < 1 || count > 1000000) {
        *error = Format("--count: '%s' is not a number of readings from 1 to 1000000",
                        next != nullptr ? next : "");
        return ParseResult::kUsageError;
      }
      parsed.count = static_cast<uint32_t>(count);
      count_given = true;
      ++i;
      continue;
    }
    if (std::strcmp(arg, "--chip") == 0) {
      long addr = 0;
      if (!ParseInteger(next, &addr) || addr < kFirstChip || addr > kLastChip) {
        *error = Format("--chip: '%s' is not a chip address 0x2c to 0x2f",
                        next != nullptr ? next : "");
        return ParseResult::kUsageError;
      }
      bool seen = false;
      // A repeated address is dropped; since only the four addresses 0x2c to 0x2f pass the check
      // above, chip_count never exceeds four.
      for (int c = 0; c < parsed.chip_count; ++c) seen = seen || parsed.chips[c] == addr;
      if (!seen) parsed.chips[parsed.chip_count++] = static_cast<uint8_t>(addr);
      ++i;
      continue;
    }
    *error = Format("unknown argument '%s'", arg);
    return ParseResult::kUsageError;
  }
  // --once counts here as any other option, so "adapters --once" is refused although --once is the
  // default.
  if (parsed.adapters && (parsed.set || parsed.watch || parsed.once || parsed.json || parsed.raw ||
                          parsed.simulate || parsed.chip_count != 0)) {
    *error = "adapters: takes no other option than --adapter";
    return ParseResult::kUsageError;
  }
  if (parsed.once && parsed.watch) {
    *error = "--once and --watch exclude each other";
    return ParseResult::kUsageError;
  }
  // count_given is kept apart because parsed.count alone cannot tell a given value from its
  // default.
  if (count_given && !parsed.watch) {
    *error = "--count needs --watch";
    return ParseResult::kUsageError;
  }
  if (parsed.set) {
    if (parsed.once || parsed.watch || parsed.json || parsed.raw) {
      *error = "set: --once, --watch, --json and --raw apply to monitoring only";
      return ParseResult::kUsageError;
    }
    // `i` is the index of "set", so its arguments start at i + 1; --simulate, --chip and --adapter
    // still apply.
    if (!ParseSet(argc, argv, i + 1, &parsed.set_request, error)) return ParseResult::kUsageError;
  }
  // Without --chip every address is used, in ascending order.
  if (parsed.chip_count == 0) {
    for (uint8_t addr = kFirstChip; addr <= kLastChip; ++addr)
      parsed.chips[parsed.chip_count++] = addr;
  }
  *options = parsed;
  return ParseResult::kOk;
}

}  // namespace telvmon
